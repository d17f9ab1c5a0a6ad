// A watcher saves an outbox whose last save failed again: at its next pass, and when it stops.

#include "capture/outbox.hpp"
#include "capture/watcher.hpp"
#include "watcher_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::watch::EventLog;
using test::watch::eventually;
using test::watch::race_item;
using test::watch::RecordingServer;
using test::watch::stop_and_wait_ended;
using test::watch::WAIT_LIMIT;

struct RetryMoment {
    const char* name;
    std::chrono::milliseconds poll;
    bool stop_before_a_pass;  // the poll is long: only the stop can save it
};

// Each case leaves one item in memory that never reached disk, then lets a watcher on the same
// queue path save it, either during its polling or on its way out.
class WatcherSavesAgain : public testing::TestWithParam<RetryMoment> {};

TEST_P(WatcherSavesAgain, TheOutboxWhoseSaveFailed) {
    TempDir root;
    const auto save = root / "SaveGames";
    const auto queue = root / "Velmora" / "outbox.json";
    std::filesystem::create_directories(save);
    RecordingServer server;
    server.script_statuses(std::vector<int>(50, 503));  // the item stays: no removal saves it
    const auto log = EventLog::make();

    // An earlier watcher of this process appended while "outbox.tmp" was blocked.
    const auto outbox = Outbox::open(queue);
    // Writing "x" makes "outbox.tmp" a folder that is not empty, so the save inside enqueue cannot
    // write its temporary file there and the item stays in memory only.
    test::write_bytes(root / "Velmora" / "outbox.tmp" / "x", "");
    outbox->enqueue("race", race_item("A1")["payload"], EventLog::sink_of(log));
    ASSERT_TRUE(outbox->unsaved());
    // With the way clear before the watcher starts, its first new attempt can succeed; a second
    // failure would break the error count at the end.
    std::filesystem::remove_all(root / "Velmora" / "outbox.tmp");

    WatcherOptions options;
    options.queue_path = queue;
    options.program_folder = root / "program";
    // At 20ms passes come quickly; at 1h none falls due within the test, which leaves the stop as
    // the only chance to save.
    options.poll_interval = GetParam().poll;
    options.heartbeat_passes = 1;
    auto watcher = Watcher::create(save, server.url(), "streamer", EventLog::sink_of(log), options);
    watcher->start();
    const std::string saved = outbox_file_text({race_item("A1")});
    if (GetParam().stop_before_a_pass) {
        ASSERT_TRUE(server.wait_for_ingests(1)) << log->dump();  // the start's flush
        // The flush has reached the server by now, yet a refused delivery removes nothing and so
        // writes nothing.
        EXPECT_TRUE(outbox->unsaved());
        ASSERT_TRUE(stop_and_wait_ended(watcher));
        EXPECT_EQ(test::read_or_empty(queue), saved);
    } else {
        // The file has to match while the watcher still runs; stopping first would let the save at
        // the stop hide a pass that saved nothing.
        EXPECT_TRUE(eventually([&] { return test::read_or_empty(queue) == saved; }, WAIT_LIMIT))
            << log->dump();
        ASSERT_TRUE(stop_and_wait_ended(watcher));
    }
    // Read through the handle opened before the watcher existed, so the watcher must have saved
    // this very outbox, not a second one loaded from the same path.
    EXPECT_FALSE(outbox->unsaved());
    EXPECT_EQ(log->count("Pending results saved to disk again.", "success"), 1u) << log->dump();
    // The single error comes from the blocked enqueue above.
    EXPECT_EQ(log->count_starting("Could not save pending results to disk: ", "error"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Moments, WatcherSavesAgain,
                         testing::Values(RetryMoment{"AtTheNextPass", 20ms, false},
                                         RetryMoment{"WhenItStops", 1h, true}),
                         [](const testing::TestParamInfo<RetryMoment>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace velmora
