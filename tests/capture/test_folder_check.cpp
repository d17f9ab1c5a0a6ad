#include "capture/folder_check.hpp"

#include "capture/watched_files.hpp"
#include "event_log.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {
namespace {

using test::EventLog;
using test::Line;
using test::LocalServer;
using test::TempDir;
using test::write_bytes;

const Line MISSING_HINT{"   Click Browse and select your MarblesOnStream 'SaveGames' folder.",
                        "error"};
const std::vector<Line> NO_RESULTS{
    {"⚠ No race/royale result files in this folder yet.", "error"},
    {"   If you've already run races, this is the wrong folder (or they're in a sub-folder) — "
     "click Browse.",
     "error"},
};

struct FolderCase {
    const char* name;
    std::vector<std::string> files;    // created as files
    std::vector<std::string> folders;  // created as sub-folders
    std::vector<Line> lines;
    std::vector<bool> status;  // per WATCHED name
};

TEST(CheckFiles, ReportsWhatTheFolderHolds) {
    const std::vector<FolderCase> cases = {
        {"empty folder", {}, {}, NO_RESULTS, {false, false, false, false, false}},
        {"only summaries and map",
         {"LastSeasonRaceSummary.csv", "LastCustomRaceMapPlayed.csv", "other.csv"},
         {},
         NO_RESULTS,
         {false, true, false, false, true}},
        {"only royale",
         {"LastSeasonRoyale.csv"},
         {},
         {{"Save folder OK — found: LastSeasonRoyale.csv", "success"}},
         {false, false, true, false, false}},
        {"all five",
         {"LastCustomRaceMapPlayed.csv", "LastSeasonRoyaleSummary.csv", "LastSeasonRoyale.csv",
          "LastSeasonRaceSummary.csv", "LastSeasonRace.csv"},
         {},
         {{"Save folder OK — found: LastSeasonRace.csv, LastSeasonRaceSummary.csv, "
           "LastSeasonRoyale.csv, LastSeasonRoyaleSummary.csv, LastCustomRaceMapPlayed.csv",
           "success"}},
         {true, true, true, true, true}},
        {"a sub-folder named like the race result",
         {},
         {"LastSeasonRace.csv"},
         {{"Save folder OK — found: LastSeasonRace.csv", "success"}},
         {true, false, false, false, false}},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto folder = dir / "SaveGames";
        std::filesystem::create_directory(folder);
        for (const std::string& name : c.files) write_bytes(folder / name, "x");
        for (const std::string& name : c.folders) std::filesystem::create_directory(folder / name);

        EventLog log;
        check_files(folder, log.sink());
        EXPECT_EQ(log.lines(), c.lines);

        const FileStatus status = file_status(folder);
        ASSERT_EQ(status.size(), WATCHED.size());
        for (std::size_t i = 0; i < WATCHED.size(); ++i) {
            EXPECT_EQ(status[i].first, WATCHED[i]);
            EXPECT_EQ(status[i].second, c.status[i]) << WATCHED[i];
        }
        EXPECT_TRUE(folder_exists(folder));
    }
}

TEST(CheckFiles, MissingFolderGivesTheTwoLinesWithItsNativePath) {
    TempDir dir;
    const auto folder = dir / "Marbles" / "SaveGames";
    EventLog log;
    check_files(folder, log.sink());
    std::filesystem::path native = folder;
    native.make_preferred();
    EXPECT_EQ(log.lines(),
              (std::vector<Line>{{"⚠ Save folder not found: " + native.string(), "error"},
                                 MISSING_HINT}));
    EXPECT_FALSE(folder_exists(folder));

    // A file where the folder should be is no save folder either.
    write_bytes(dir / "file", "x");
    EXPECT_FALSE(folder_exists(dir / "file"));
}

struct Ping {
    std::string body;
    std::string content_type;
};

class PingServer {
public:
    PingServer() {
        _server.server().Post(
            "/ingest/ping", [this](const httplib::Request& request, httplib::Response& response) {
                const std::lock_guard<std::mutex> guard(_mutex);
                _pings.push_back({request.body, request.get_header_value("Content-Type")});
                response.status = 500;
                response.set_content("not JSON", "text/plain");
            });
        _server.start();
    }
    std::string url() const { return _server.url(); }
    std::vector<Ping> pings() const {
        const std::lock_guard<std::mutex> guard(_mutex);
        return _pings;
    }

private:
    LocalServer _server;
    mutable std::mutex _mutex;
    std::vector<Ping> _pings;
};

TEST(Heartbeat, BodyBytesReachTheServer) {
    struct Case {
        const char* name;
        bool make_folder;
        std::vector<std::string> files;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"only the race result",
         true,
         {"LastSeasonRace.csv"},
         R"({"streamer_username": "ali\u00e7e", "folder_exists": true, "files": )"
         R"({"LastSeasonRace.csv": true, "LastSeasonRaceSummary.csv": false, )"
         R"("LastSeasonRoyale.csv": false, "LastSeasonRoyaleSummary.csv": false, )"
         R"("LastCustomRaceMapPlayed.csv": false}})"},
        {"folder missing",
         false,
         {},
         R"({"streamer_username": "ali\u00e7e", "folder_exists": false, "files": )"
         R"({"LastSeasonRace.csv": false, "LastSeasonRaceSummary.csv": false, )"
         R"("LastSeasonRoyale.csv": false, "LastSeasonRoyaleSummary.csv": false, )"
         R"("LastCustomRaceMapPlayed.csv": false}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto folder = dir / "SaveGames";
        if (c.make_folder) std::filesystem::create_directory(folder);
        for (const std::string& name : c.files) write_bytes(folder / name, "x");
        PingServer server;
        send_heartbeat(server.url() + "/",
                       "ali\xC3\xA7"
                       "e",
                       folder);
        const auto pings = server.pings();
        ASSERT_EQ(pings.size(), 1u);
        EXPECT_EQ(pings[0].body, c.body);
        EXPECT_EQ(pings[0].content_type, "application/json");
    }
}

TEST(Heartbeat, UnreachableServerIsSilent) {
    LocalServer gone;
    gone.start();
    const std::string address = gone.url();
    gone.stop();
    TempDir dir;
    send_heartbeat(address, "alice", dir.path());  // returns, throws nothing
    send_heartbeat("not a url", "alice", dir.path());
}

}  // namespace
}  // namespace velmora
