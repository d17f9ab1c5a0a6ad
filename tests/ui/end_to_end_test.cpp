// The real program as its own process: temporary app-data folders, a loopback server, a
// race written into the save folder, and a close asked for the ordinary way (SIGTERM, or
// WM_CLOSE to its window on Windows).

#include "settings/json_text.hpp"
#include "settings/program_version.hpp"
#include "support/child_process.hpp"
#include "support/fake_game.hpp"
#include "support/local_server.hpp"
#include "support/overlay_files.hpp"
#include "support/real_program.hpp"
#include "support/temp_dir.hpp"
#ifndef _WIN32
#include "support/unprivileged.hpp"
#endif
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The program under the name it was built with (".exe" on Windows).
std::filesystem::path program_copy(const std::filesystem::path& folder) {
    return folder / std::filesystem::path(VELMORA_COMPANION_EXE).filename();
}

TEST(EndToEnd, ARaceReachesTheServerTheOverlayFilesAndTheSettingsAreWritten) {
    TempDir dir;
    const auto app_data = dir / "appdata";
    const auto local = dir / "localappdata";
    const auto program = dir / "program";
    const auto saves = dir / "saves";
    std::filesystem::create_directories(program);
    std::filesystem::create_directories(saves);
    std::filesystem::create_directories(local);
    // The overlay files land beside the executable: run a copy in a folder of our own.
    const auto exe = program_copy(program);
    std::filesystem::copy_file(VELMORA_COMPANION_EXE, exe);
    std::filesystem::copy_file(VELMORA_COMPANION_ICON, program / "logo.ico");

    std::mutex mutex;
    std::vector<std::string> ingest_bodies;
    std::atomic<bool> watcher_seen{false};
    std::atomic<bool> delivered{false};
    LocalServer server;
    auto json = [](httplib::Response& res, const char* body) {
        res.set_content(body, "application/json");
    };
    server.server().Get("/admin/season/active", [&](const auto&, auto& res) {
        json(res, R"({"season": {"name": "Season 1"}})");
    });
    server.server().Get("/companion/version", [&](const auto&, auto& res) {
        json(res, R"({"version": ")" VELMORA_PROGRAM_VERSION R"("})");
    });
    server.server().Get("/streamer/settings/ann",
                        [&](const auto&, auto& res) { json(res, R"({"token_linked": true})"); });
    server.server().Get("/ingest/ping/ann",
                        [&](const auto&, auto& res) { json(res, R"({"chat_active": true})"); });
    server.server().Post("/ingest/ping", [&](const auto&, auto& res) {
        watcher_seen = true;
        json(res, "{}");
    });
    server.server().Post("/ingest/race", [&](const httplib::Request& req, auto& res) {
        {
            const std::lock_guard lock(mutex);
            ingest_bodies.push_back(req.body);
        }
        delivered = true;
        json(res, R"({"entries_saved": 2, "map_name": "Test Map", "new_world_record": false})");
    });
    server.server().Get("/leaderboard/streamers/ann/obs-stats", [&](const auto&, auto& res) {
        watcher_seen = true;
        if (delivered) {
            json(res,
                 R"({"total_pts": 1234, "pts_today": 56, "world_records": 2, "avg_ppr": 12.5})");
        } else {
            json(res, R"({"total_pts": 1000, "pts_today": 0, "world_records": 1, "avg_ppr": 10})");
        }
    });
    server.start();

    // A JSON string: a Windows path holds backslashes.
    const std::string saves_text = to_compact_text(Json(saves.string()));
    write_bytes(app_data / "Velmora" / "config.json",
                R"({"server_url": ")" + server.url() + R"(", "save_folder": )" + saves_text +
                    R"(, "twitch_login": "ann", "twitch_display": "Ann", "extra": "keep"})");

    const auto program_run = start_program(exe, app_data, local);
    ASSERT_TRUE(program_run->started());
    const bool started = wait_until([&] { return watcher_seen.load(); }, 60s);
    ASSERT_TRUE(started) << "the watcher never called the server";
    std::this_thread::sleep_for(500ms);

    const std::string result =
        "snapshotid,player,points\r\nabc123,Zo\xC3\xAB,10\r\nabc123,Max,8\r\n";
    const std::string summary = "snapshotid,status\r\nabc123,final\r\n";
    write_bytes(saves / "LastSeasonRace.csv", result);
    std::this_thread::sleep_for(2500ms);
    write_bytes(saves / "LastSeasonRaceSummary.csv", summary);

    const bool got_ingest = wait_until([&] { return delivered.load(); }, 60s);
    ASSERT_TRUE(got_ingest) << "no result reached the server";

    Json payload = Json::object();
    payload["streamer_username"] = "ann";
    payload["csv_content"] = result;
    payload["summary_csv_content"] = summary;
    payload["map_csv_content"] = "";
    {
        const std::lock_guard lock(mutex);
        ASSERT_EQ(ingest_bodies.size(), 1u);
        EXPECT_EQ(ingest_bodies[0], to_compact_text(payload));
    }

    expect_overlay_files(program, {"1234", "56", "2", "12.5"}, 30s);

    EXPECT_TRUE(program_run->request_close());
    EXPECT_EQ(program_run->wait_for_exit(30s), 0);

    const std::string expected =
        "{\r\n"
        "  \"server_url\": \"" +
        server.url() +
        "\",\r\n"
        "  \"save_folder\": " +
        saves_text +
        ",\r\n"
        "  \"twitch_login\": \"ann\",\r\n"
        "  \"twitch_display\": \"Ann\",\r\n"
        "  \"extra\": \"keep\"\r\n"
        "}";
    EXPECT_EQ(read_or_empty(app_data / "Velmora" / "config.json"), expected);
    // The outbox is empty again once the race was delivered.
    EXPECT_EQ(read_or_empty(app_data / "Velmora" / "outbox.json"), "[]");
}

// A file held open the way a virus scanner, backup or indexing tool holds it: reading, and
// on Windows sharing it every way.
class OpenLikeAScanner {
public:
    explicit OpenLikeAScanner(const std::filesystem::path& file) {
#ifdef _WIN32
        _handle = CreateFileW(file.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        _open = _handle != INVALID_HANDLE_VALUE;
#else
        _fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        _open = _fd >= 0;
#endif
    }
    ~OpenLikeAScanner() {
#ifdef _WIN32
        if (_open) CloseHandle(_handle);
#else
        if (_open) ::close(_fd);
#endif
    }
    OpenLikeAScanner(const OpenLikeAScanner&) = delete;
    OpenLikeAScanner& operator=(const OpenLikeAScanner&) = delete;
    bool open() const {
        return _open;
    }

private:
#ifdef _WIN32
    HANDLE _handle = INVALID_HANDLE_VALUE;
#else
    int _fd = -1;
#endif
    bool _open = false;
};

// Such a tool holding the outbox lock file open at start neither makes the program think it
// is already running nor stops it saving its outbox.
TEST(EndToEnd, AScannerHoldingTheLockFileOpenStopsNeitherTheStartNorTheSaves) {
    TempDir dir;
    RealProgram program(dir.path(), VELMORA_COMPANION_EXE, VELMORA_COMPANION_ICON);
    std::atomic<bool> watching{false};
    std::atomic<int> delivered{0};
    LocalServer server;
    server.server().Post("/ingest/ping", [&](const auto&, auto& res) {
        watching = true;
        res.set_content("{}", "application/json");
    });
    server.server().Post("/ingest/race", [&](const auto&, auto& res) {
        ++delivered;
        res.set_content(R"({"entries_saved": 2})", "application/json");
    });
    server.start();
    program.write_settings(server.url());
    const OpenLikeAScanner scanner(program.settings_folder() / "outbox.lock");
    ASSERT_TRUE(scanner.open());

    program.start();
    ASSERT_TRUE(wait_until([&] { return watching.load(); }, 60s)) << "the watcher never started";
    std::this_thread::sleep_for(500ms);
    FakeGame game(program.saves(), "scan");
    game.play("race");
    EXPECT_TRUE(wait_until([&] { return delivered.load() == 1; }, 60s));
    // Only a save that went through leaves the emptied outbox on disk.
    EXPECT_TRUE(wait_until([&] { return read_or_empty(program.outbox_file()) == "[]"; }, 30s))
        << read_or_empty(program.outbox_file());
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.close(30s), 0);
}

TEST(EndToEnd, ASecondCopyLeavesSettingsAndOutboxAlone) {
    TempDir dir;
    const auto app_data = dir / "appdata";
    const auto program = dir / "program";
    std::filesystem::create_directories(program);
    const auto exe = program_copy(program);
    std::filesystem::copy_file(VELMORA_COMPANION_EXE, exe);
    // The first server check runs from the event loop, so once it arrives the first copy is
    // listening for later copies (a timed wait would race a slow start).
    std::atomic<bool> first_running{false};
    LocalServer server;
    server.server().Get("/admin/season/active", [&](const auto&, auto& res) {
        first_running = true;
        res.set_content(R"({"season": null})", "application/json");
    });
    server.start();
    const std::string settings = R"({"server_url": ")" + server.url() + R"("})";
    write_bytes(app_data / "Velmora" / "config.json", settings);

    const auto first = start_program(exe, app_data, dir / "local");
    const bool listening = wait_until([&] { return first_running.load(); }, 60s);
    ASSERT_TRUE(listening) << "the first copy never reached its event loop";

    const auto second = start_program(exe, app_data, dir / "local");
    EXPECT_EQ(second->wait_for_exit(60s), 0);
    EXPECT_EQ(read_or_empty(app_data / "Velmora" / "config.json"), settings);

    EXPECT_TRUE(first->request_close());
    EXPECT_EQ(first->wait_for_exit(30s), 0);
    EXPECT_NE(read_or_empty(app_data / "Velmora" / "config.json"), settings);
}

// How the OS comes to refuse the outbox lock to every copy, the first one included.
struct RefusedLock {
    const char* name;
    // Read-only folders stop neither root, which then runs the copies as an unprivileged user,
    // nor anyone on Windows.
    bool by_permissions;
    void (*refuse)(const std::filesystem::path& settings_folder);
    friend void PrintTo(const RefusedLock& refused, std::ostream* out) { *out << refused.name; }
};

class SecondCopyWithoutTheLock : public ::testing::TestWithParam<RefusedLock> {};

// Both copies would load the outbox and deliver its items: the running copy's answer alone
// stops the second.
TEST_P(SecondCopyWithoutTheLock, EndsWhenTheRunningCopyAnswers) {
    const bool unprivileged = GetParam().by_permissions;
#ifdef _WIN32
    if (unprivileged) GTEST_SKIP() << "a folder's read-only mark does not keep files out of it";
#endif
    TempDir dir;
    const auto app_data = dir / "appdata";
    const auto settings_folder = app_data / "Velmora";
    const auto program = dir / "program";
    std::filesystem::create_directories(program);
    const auto exe = program_copy(program);
    std::filesystem::copy_file(VELMORA_COMPANION_EXE, exe);
    std::atomic<bool> first_running{false};
    LocalServer server;
    server.server().Get("/admin/season/active", [&](const auto&, auto& res) {
        first_running = true;
        res.set_content(R"({"season": null})", "application/json");
    });
    server.start();
    const std::string settings = R"({"server_url": ")" + server.url() + R"("})";
    write_bytes(settings_folder / "config.json", settings);
    write_bytes(settings_folder / "outbox.json", "[]");
#ifndef _WIN32
    // The copies' own folders are theirs, as for any user.
    if (unprivileged) hand_to_unprivileged(dir.path());
#endif
    GetParam().refuse(settings_folder);
    // Given back before the temporary folder is removed, whatever happens here.
    const std::shared_ptr<void> give_back(nullptr, [&](void*) {
        std::error_code ignored;
        std::filesystem::permissions(settings_folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    });

    const auto first = start_program(exe, app_data, dir / "local", unprivileged);
    const bool listening = wait_until([&] { return first_running.load(); }, 60s);
    ASSERT_TRUE(listening) << "the first copy never reached its event loop";
    if (unprivileged) {
        EXPECT_FALSE(std::filesystem::exists(settings_folder / "outbox.lock"))
            << "the read-only folder did not stop the first copy";
    }

    const auto second = start_program(exe, app_data, dir / "local", unprivileged);
    EXPECT_EQ(second->wait_for_exit(60s), 0) << "the second copy kept running beside the first";
    EXPECT_EQ(read_or_empty(settings_folder / "config.json"), settings);

    first->request_close();
    EXPECT_EQ(first->wait_for_exit(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SecondCopyWithoutTheLock,
    ::testing::Values(RefusedLock{"LockFileIsAFolder", false,
                                  [](const std::filesystem::path& folder) {
                                      std::filesystem::create_directories(folder / "outbox.lock");
                                  }},
                      RefusedLock{"SettingsFolderReadOnly", true,
                                  [](const std::filesystem::path& folder) {
                                      std::filesystem::permissions(
                                          folder, std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_exec);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
