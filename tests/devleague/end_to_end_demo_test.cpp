// The demo for real: the program offscreen, the dev server and the simulated game, each a
// process of its own. Results travel from the save folder to the league's database, and the
// overlay files end up holding the league's figures.
#include "service/endpoints.hpp"
#include "settings/json_text.hpp"
#include "support/child_process.hpp"
#include "support/overlay_files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Snapshot id to the number of rows stored under it for the login.
std::map<std::string, int> stored_results(const std::filesystem::path& db,
                                          const std::string& login) {
    std::map<std::string, int> counts;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(handle,
                               "SELECT snapshot_id, COUNT(*) FROM results WHERE login = ?1 "
                               "GROUP BY snapshot_id",
                               -1, &query, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(query, 1, login.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(query) == SQLITE_ROW) {
                counts[reinterpret_cast<const char*>(sqlite3_column_text(query, 0))] =
                    sqlite3_column_int(query, 1);
            }
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(handle);
    return counts;
}

// The text the program writes for a statistics value.
std::string overlay_text(const Json& value) {
    if (value.is_number_float()) return format_double(value.get<double>());
    return value.dump();
}

TEST(DevLeagueEndToEnd, ThreeResultsReachTheDatabaseOnceEachAndTheOverlayShowsTheLeaguesFigures) {
    TempDir dir;
    const auto program = dir / "program";
    const auto saves = dir / "saves";
    const auto db = dir / "league.db";
    std::filesystem::create_directories(program);
    std::filesystem::create_directories(saves);
    std::filesystem::create_directories(dir / "local");
    // The overlay files land beside the executable: run a copy in a folder of our own.
    std::filesystem::copy_file(VELMORA_COMPANION_EXE, program / "velmora-companion");
    std::filesystem::copy_file(VELMORA_COMPANION_ICON, program / "logo.ico");

    ChildProcess server({VELMORA_DEV_SERVER_EXE, "--port", "0", "--db", db.string()},
                        ChildOptions{dir / "server.log", {}, {}});
    std::string url;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string log = read_or_empty(dir / "server.log");
            const auto at = log.find("listening: ");
            const auto end = log.find('\n', at);
            if (at == std::string::npos || end == std::string::npos) return false;
            url = log.substr(at + 11, end - at - 11);
            return true;
        },
        30s))
        << read_or_empty(dir / "server.log");

    const std::string login = "demo_streamer";
    Json config = Json::object();
    config["server_url"] = url;
    config["save_folder"] = saves.string();
    config["twitch_login"] = login;
    config["twitch_display"] = "Demo Streamer";
    write_bytes(dir / "appdata" / "Velmora" / "config.json", to_compact_text(config));

    ChildProcess companion({(program / "velmora-companion").string()},
                           ChildOptions{dir / "companion.log",
                                        program,
                                        {{"APPDATA", (dir / "appdata").string()},
                                         {"LOCALAPPDATA", (dir / "local").string()},
                                         {"QT_QPA_PLATFORM", "offscreen"},
                                         // Threads left running at the end are not leaks.
                                         {"ASAN_OPTIONS", "detect_leaks=0"}}});
    // The watcher's first heartbeat turns the chat listener on: from then on it watches.
    ASSERT_TRUE(wait_until(
        [&] {
            return answer_object(get_chat_status(url, login)).value_or(Json())["chat_active"] ==
                   true;
        },
        60s))
        << read_or_empty(dir / "companion.log");

    ChildProcess game({VELMORA_DEV_GAME_EXE, saves.string(), "--count", "3", "--every", "6",
                       "--final-after", "2", "--start-after", "0", "--seed", "12"},
                      ChildOptions{dir / "game.log", {}, {}});
    ASSERT_EQ(game.wait_for_exit(60s), 0);
    std::istringstream lines(read_or_empty(dir / "game.log"));
    std::vector<std::string> written;
    std::string kind;
    std::string id;
    while (lines >> kind >> id) written.push_back(id);
    ASSERT_EQ(written.size(), 3u) << read_or_empty(dir / "game.log");

    std::map<std::string, int> expected;
    for (const std::string& snapshot : written) expected[snapshot] = 1;
    const bool all_stored = wait_until([&] { return stored_results(db, login).size() >= 3; }, 60s);
    EXPECT_TRUE(all_stored);
    EXPECT_EQ(stored_results(db, login), expected);

    const Json stats = answer_object(get_obs_stats(url, login, 0)).value_or(Json::object());
    ASSERT_GT(stats.value("total_pts", 0), 0) << stats.dump();
    expect_overlay_files(program,
                         {overlay_text(stats["total_pts"]), overlay_text(stats["pts_today"]),
                          overlay_text(stats["world_records"]), overlay_text(stats["avg_ppr"])},
                         30s);

    companion.request_close();
    EXPECT_EQ(companion.wait_for_exit(30s), 0);
    server.request_close();
    EXPECT_EQ(server.wait_for_exit(30s), 0);
}

}  // namespace
}  // namespace velmora::test
