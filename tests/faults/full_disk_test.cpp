// The settings folder on a full file system (a small tmpfs): the failed save is reported,
// delivery goes on from memory, and everything is written once space returns.
// POSIX only, and needs the right to mount (root); skipped with the reason otherwise.

#include "capture/watcher.hpp"
#include "program_fixture.hpp"
#include "small_disk.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

namespace velmora::test {
namespace {

constexpr std::size_t DISK_BYTES = 256 * 1024;

// The real program: what the server and the files show.
TEST_F(RealProgramUnderFaults,
       SettingsOnAFullDiskDeliverFromMemoryAndAllIsWrittenOnceSpaceReturns) {
    SmallDisk disk(program.settings_folder(), DISK_BYTES);
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    program.write_settings(server.url());  // the mount hides the one written before
    // The program may call after this body ends: the switch is shared, not borrowed.
    const auto server_takes = std::make_shared<std::atomic<bool>>(false);
    set_rule([server_takes](const Request&, int attempt) -> std::optional<Reply> {
        if (attempt < 0 || *server_takes) return std::nullopt;
        return Reply::json(503, R"({"detail": "busy"})");
    });
    const auto tried = [&](const GameResult& result) {
        return wait_until(
            [&] {
                for (const Exchange& exchange : ingests()) {
                    if (posted_snapshot(exchange.request) == result.snapshot_id) return true;
                }
                return false;
            },
            20s);
    };
    start_watching();
    disk.fill();
    const std::string before = outbox_text();

    const GameResult first = play();
    ASSERT_TRUE(tried(first)) << "no delivery from memory";
    EXPECT_EQ(outbox_text(), before) << "nothing can be saved on a full disk";
    *server_takes = true;
    const GameResult second = play();
    ASSERT_TRUE(wait_accepted(2, 20s));
    *server_takes = false;
    const GameResult third = play();
    ASSERT_TRUE(tried(third));
    EXPECT_EQ(outbox_text(), before);

    disk.free_space();
    const GameResult fourth = play();
    const std::set<std::string> waiting{third.snapshot_id, fourth.snapshot_id};
    EXPECT_TRUE(wait_until([&] { return outbox_snapshots(outbox_text()) == waiting; }, 20s))
        << outbox_text();

    *server_takes = true;
    EXPECT_TRUE(wait_accepted(4, 40s));
    EXPECT_EQ(accepted_ids(), ids_of({first, second, third, fourth}));
    EXPECT_TRUE(wait_until([&] { return outbox_text() == "[]"; }, 10s)) << outbox_text();
    // Closed while the disk is still mounted: the settings are written at closing.
    EXPECT_EQ(program.close(30s), 0);
}

// The window's log cannot be read from outside the program, so the message is checked on a
// watcher in this process.
TEST(FullSettingsDisk, TheWatcherTellsOfTheFailedSaveAndDeliversFromMemory) {
    TempDir root;
    SmallDisk disk(root / "Velmora", DISK_BYTES);
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    ScriptedServer server([](const Request& request) {
        return is_ingest(request) ? accepted() : usual_answer(request);
    });
    FakeGame game(root / "saves", "w");
    std::filesystem::create_directories(root / "program");

    struct Log {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> lines;
    };
    auto log = std::make_shared<Log>();  // the sink may outlive the test in a late worker
    WatcherOptions options;
    options.queue_path = root / "Velmora" / "outbox.json";
    options.program_folder = root / "program";
    options.poll_interval = 100ms;
    auto watcher = Watcher::create(
        root / "saves", server.url(), "ann",
        [log](const std::string& message, const std::string& level) {
            const std::lock_guard lock(log->mutex);
            log->lines.emplace_back(message, level);
        },
        options);
    disk.fill();  // the outbox's lock file was made when the watcher was built
    watcher->start();
    ASSERT_TRUE(wait_until([&] { return server.exchange_count() > 0; }, 10s));

    const std::pair<std::string, std::string> failure{
        "Could not save pending results to disk: No space left on device", "error"};
    const auto failures = [&] {
        const std::lock_guard lock(log->mutex);
        return std::count(log->lines.begin(), log->lines.end(), failure);
    };
    const GameResult result = game.play("race");
    EXPECT_TRUE(
        wait_until([&] { return accepted_in_order(server.exchanges()) == ids_of({result}); }, 10s));
    // One for the append, one for the removal after the delivery.
    EXPECT_TRUE(wait_until([&] { return failures() == 2; }, 10s)) << failures();
    watcher->stop();
    EXPECT_FALSE(std::filesystem::exists(options.queue_path));
}

}  // namespace
}  // namespace velmora::test
