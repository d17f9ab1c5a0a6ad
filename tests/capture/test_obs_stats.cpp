#include "capture/obs_stats.hpp"

#include "event_log.hpp"
#include "settings/file_io.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using test::EventLog;
using test::Line;
using test::LocalServer;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

std::vector<std::string> overlay_contents(const std::filesystem::path& folder) {
    std::vector<std::string> contents;
    for (const auto& entry : OBS_FILES) contents.push_back(read_bytes(folder / entry.second));
    return contents;
}

void fill_overlay_files(const std::filesystem::path& folder, const std::string& text) {
    for (const auto& entry : OBS_FILES) write_bytes(folder / entry.second, text);
}

// The names of everything in the folder.
std::set<std::string> entry_names(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::set<std::string> overlay_names() {
    std::set<std::string> names;
    for (const auto& entry : OBS_FILES) names.insert(std::string(entry.second));
    return names;
}

std::string refused_address() {
    LocalServer server;
    server.start();
    const std::string url = server.url();
    server.stop();
    return url;
}

TEST(ObsValueText, EveryKindOfValue) {
    struct Case {
        const char* json;  // the value's text in the answer; nullptr: key absent
        std::string text;
    };
    const std::vector<Case> cases = {
        {nullptr, "0"},
        {"152", "152"},
        {"37", "37"},
        {"2", "2"},
        {"-5", "-5"},
        {"-0", "0"},
        {"9007199254740993", "9007199254740993"},
        {"18446744073709551615", "18446744073709551615"},
        {"12.0", "12.0"},
        {"12.345", "12.345"},
        {"1e2", "100.0"},
        {"1e16", "1e+16"},
        {"-0.0", "-0.0"},
        {"1e400", "inf"},
        {"-1e400", "-inf"},
        {"1e-400", "0.0"},
        {R"("text\nline")", "text\r\nline"},
        {R"("")", ""},
        {R"("12 pts")", "12 pts"},
        {"true", "0"},
        {"false", "0"},
        {"null", "0"},
        {"[1, 2]", "0"},
        {R"({"a": 1})", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json == nullptr ? "absent" : c.json);
        if (c.json == nullptr) {
            EXPECT_EQ(obs_value_text(nullptr), c.text);
            continue;
        }
        const std::optional<Json> value = parse_json(c.json);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(obs_value_text(&*value), c.text);
    }
}

TEST(ObsFiles, EnsureCreatesOnlyMissingFiles) {
    TempDir dir;
    write_bytes(dir / "Velmora_PointsToday.txt", "abc");
    std::filesystem::create_directory(dir / "Velmora_WorldRecords.txt");
    ensure_obs_files(dir.path());
    EXPECT_EQ(read_bytes(dir / "Velmora_TotalPoints.txt"), "0");
    EXPECT_EQ(read_bytes(dir / "Velmora_PointsToday.txt"), "abc");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Velmora_WorldRecords.txt"));
    EXPECT_EQ(read_bytes(dir / "Velmora_AvgPointsPerRace.txt"), "0");

    // A folder that cannot hold files: nothing happens, nothing is thrown.
    write_bytes(dir / "not-a-folder", "x");
    ensure_obs_files(dir / "not-a-folder");
}

TEST(ObsFiles, WriteReplacesEachFileWholeAndSkipsAnUnwritableOne) {
    TempDir dir;
    fill_overlay_files(dir.path(), "a much longer earlier value");
    write_obs_stats(dir.path(), Json::object());
    EXPECT_EQ(overlay_contents(dir.path()), (std::vector<std::string>{"0", "0", "0", "0"}));

    std::filesystem::remove(dir / "Velmora_PointsToday.txt");
    std::filesystem::create_directory(dir / "Velmora_PointsToday.txt");
    write_obs_stats(dir.path(), *parse_json(R"({"avg_ppr": 12.0, "total_pts": 152, )"
                                            R"("pts_today": 37, "world_records": 2, "x": 1})"));
    EXPECT_EQ(read_bytes(dir / "Velmora_TotalPoints.txt"), "152");
    EXPECT_EQ(read_bytes(dir / "Velmora_WorldRecords.txt"), "2");
    EXPECT_EQ(read_bytes(dir / "Velmora_AvgPointsPerRace.txt"), "12.0");
    EXPECT_EQ(entry_names(dir.path()), overlay_names()) << "a temporary file was left behind";
}

// When the new content cannot take the file's place, the file is written in place as before.
TEST(ObsFiles, FileIsWrittenInPlaceWhenItCannotBeReplaced) {
    TempDir dir;
    fill_overlay_files(dir.path(), "old");
    // Not ours: the temporary file cannot be made, and what holds its name stays.
    std::filesystem::create_directory(dir / "Velmora_TotalPoints.txt.tmp");

    write_obs_stats(dir.path(), *parse_json(R"({"total_pts": 152})"));

    EXPECT_EQ(overlay_contents(dir.path()), (std::vector<std::string>{"152", "0", "0", "0"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Velmora_TotalPoints.txt.tmp"));
}

// A text source that polls a file (OBS reads it when its time stamp changes) shows what it
// read until the next change: across many refreshes it must only ever read a whole value.
TEST(ObsFiles, AReaderPollingAFileNeverSeesItEmptyOrPartlyWritten) {
    TempDir dir;
    const std::string long_value(20000, '7');
    Json long_answer = Json::object();
    long_answer["total_pts"] = long_value;
    const Json short_answer = *parse_json(R"({"total_pts": 152})");
    write_obs_stats(dir.path(), short_answer);
    const std::filesystem::path file = dir / "Velmora_TotalPoints.txt";

    std::atomic<bool> done{false};
    int reads = 0;
    std::vector<std::string> wrong;  // what the reader saw that was no whole value, in short
    std::thread reader([&] {
        std::string content;
        while (!done) {
            if (!read_file(file, content).has_value()) {
                ++reads;
                if (content != "152" && content != long_value && wrong.size() < 5) {
                    wrong.push_back(std::to_string(content.size()) + " bytes");
                }
            }
#ifdef _WIN32
            // Windows cannot replace a file while someone has it open, and a reader that never
            // lets go would force every write in place; a text source (OBS polls about once a
            // second) opens it only briefly.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
#endif
        }
    });
    constexpr int REFRESHES = 200;
    for (int i = 0; i < REFRESHES; ++i) {
        write_obs_stats(dir.path(), i % 2 == 0 ? long_answer : short_answer);
    }
    done = true;
    reader.join();

    EXPECT_GT(reads, 0);
    EXPECT_TRUE(wrong.empty()) << "first reads that were no whole value: " << wrong.front()
                               << " (of " << wrong.size() << " kept)";
    EXPECT_EQ(entry_names(dir.path()), overlay_names()) << "a temporary file was left behind";
}

TEST(ObsFiles, AnswersThatAreNotObjectsChangeNothing) {
    for (const char* text : {"[1, 2]", "152", "\"152\"", "null"}) {
        SCOPED_TRACE(text);
        TempDir dir;
        fill_overlay_files(dir.path(), "7");
        write_obs_stats(dir.path(), *parse_json(text));
        EXPECT_EQ(overlay_contents(dir.path()), (std::vector<std::string>{"7", "7", "7", "7"}));
    }
}

struct StatsRequest {
    std::string path;
    std::string t;
};

// A statistics server answering every request with `answer`.
class StatsServer {
public:
    using Handler = std::function<void(httplib::Response&)>;

    explicit StatsServer(Handler answer) : _answer(std::move(answer)) {
        _server.server().Get(
            R"(/leaderboard/streamers/[^/]+/obs-stats)",
            [this](const httplib::Request& request, httplib::Response& response) {
                {
                    const std::lock_guard<std::mutex> guard(_mutex);
                    _requests.push_back({request.path, request.get_param_value("_t")});
                }
                _answer(response);
            });
        _server.start();
    }

    std::string url() const { return _server.url(); }
    std::vector<StatsRequest> requests() const {
        const std::lock_guard<std::mutex> guard(_mutex);
        return _requests;
    }

private:
    Handler _answer;
    LocalServer _server;
    mutable std::mutex _mutex;
    std::vector<StatsRequest> _requests;
};

StatsServer::Handler answer_with(int status, std::string body,
                                 std::string type = "application/json") {
    return [=](httplib::Response& response) {
        response.status = status;
        response.set_content(body, type);
    };
}

TEST(FetchObsStats, AnswerIsWrittenToTheFiles) {
    TempDir dir;
    fill_overlay_files(dir.path(), "old");
    StatsServer server(answer_with(
        200, R"({"total_pts": 152, "pts_today": 37, "world_records": 2, "avg_ppr": 12.345})"));
    EventLog log;
    const auto before = std::chrono::system_clock::now();
    fetch_obs_stats(server.url() + "/", "alice", dir.path(), log.sink());
    const auto after = std::chrono::system_clock::now();

    EXPECT_EQ(overlay_contents(dir.path()), (std::vector<std::string>{"152", "37", "2", "12.345"}));
    EXPECT_TRUE(log.lines().empty());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/leaderboard/streamers/alice/obs-stats");
    const auto seconds = [](auto time) {
        return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    };
    const long long t = std::stoll(requests[0].t);
    EXPECT_GE(t, seconds(before));
    EXPECT_LE(t, seconds(after));
}

// One number out of the double range costs nothing of the rest of the answer.
TEST(FetchObsStats, NumberBeyondTheDoubleRangeIsWrittenAsInfinity) {
    TempDir dir;
    fill_overlay_files(dir.path(), "old");
    StatsServer server(answer_with(
        200, R"({"total_pts": 152, "pts_today": 1e400, "world_records": 2, "avg_ppr": -1E+999,)"
             R"( "other": [1e400]})"));
    EventLog log;
    fetch_obs_stats(server.url(), "alice", dir.path(), log.sink());
    EXPECT_EQ(overlay_contents(dir.path()), (std::vector<std::string>{"152", "inf", "2", "-inf"}));
    EXPECT_TRUE(log.lines().empty());
}

TEST(FetchObsStats, FailuresAreReportedAndChangeNoFile) {
    struct Case {
        const char* name;
        StatsServer::Handler answer;  // empty: nothing listens
        std::string exact;            // the whole line, or
        std::string prefix;           // its start when the rest is the facility's own text
    };
    const std::vector<Case> cases = {
        {"404", answer_with(404, R"({"total_pts": 1})"), "Stats fetch failed (404)", ""},
        {"500", answer_with(500, "oops", "text/plain"), "Stats fetch failed (500)", ""},
        {"200 without JSON", answer_with(200, "<html>", "text/html"), "", "Stats fetch error: "},
        {"unreachable", nullptr, "", "Stats fetch error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fill_overlay_files(dir.path(), "9");
        EventLog log;
        if (c.answer) {
            StatsServer server(c.answer);
            fetch_obs_stats(server.url(), "alice", dir.path(), log.sink());
        } else {
            fetch_obs_stats(refused_address(), "alice", dir.path(), log.sink());
        }
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].second, "error");
        if (!c.exact.empty()) {
            EXPECT_EQ(lines[0].first, c.exact);
        } else {
            EXPECT_EQ(lines[0].first.rfind(c.prefix, 0), 0u) << lines[0].first;
            EXPECT_GT(lines[0].first.size(), c.prefix.size()) << "carries the error's text";
        }
        EXPECT_EQ(overlay_contents(dir.path()), (std::vector<std::string>{"9", "9", "9", "9"}));
    }
}

TEST(FetchObsStats, FirstStartWithTheServerDown) {
    TempDir dir;
    EventLog log;
    ensure_obs_files(dir.path());
    fetch_obs_stats(refused_address(), "alice", dir.path(), log.sink());
    EXPECT_EQ(overlay_contents(dir.path()), (std::vector<std::string>{"0", "0", "0", "0"}));
    EXPECT_EQ(log.lines().size(), 1u);
}

// Refreshes started together take turns from request to last write: each request finds the
// files holding the whole previous answer, and the last request's answer is the one left.
TEST(FetchObsStats, RefreshesTakeTurnsAndTheLastRequestWins) {
    TempDir dir;
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    std::mutex seen_mutex;
    std::vector<std::vector<std::string>> seen;  // the files as each request found them
    int served = 0;
    StatsServer server([&](httplib::Response& response) {
        const int now = ++in_flight;
        int most = most_in_flight.load();
        while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {
        }
        int number = 0;
        {
            const std::lock_guard<std::mutex> guard(seen_mutex);
            seen.push_back(overlay_contents(dir.path()));
            number = ++served;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string n = std::to_string(number);
        response.set_content(R"({"total_pts": )" + n + R"(, "pts_today": )" + n +
                                 R"(, "world_records": )" + n + R"(, "avg_ppr": )" + n + "}",
                             "application/json");
        --in_flight;
    });
    fill_overlay_files(dir.path(), "0");
    EventLog log;
    std::vector<std::thread> refreshes;
    for (int i = 0; i < 3; ++i) {
        refreshes.emplace_back(
            [&] { fetch_obs_stats(server.url(), "alice", dir.path(), log.sink()); });
    }
    for (std::thread& refresh : refreshes) refresh.join();

    EXPECT_EQ(most_in_flight.load(), 1);
    ASSERT_EQ(seen.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const std::string previous = std::to_string(i);
        EXPECT_EQ(seen[i], (std::vector<std::string>(4, previous))) << "request " << i + 1;
    }
    EXPECT_EQ(overlay_contents(dir.path()), (std::vector<std::string>{"3", "3", "3", "3"}));
    EXPECT_TRUE(log.lines().empty());
}

TEST(StartObsRefresh, RunsOnAWorkerOfItsOwn) {
    TempDir dir;
    fill_overlay_files(dir.path(), "x");
    StatsServer server(answer_with(200, R"({"total_pts": 41})"));
    EventLog log;
    start_obs_refresh(server.url(), "alice", dir.path(), log.sink());
    // The last file is written last.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_bytes(dir / "Velmora_AvgPointsPerRace.txt") != "0" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(overlay_contents(dir.path()), (std::vector<std::string>{"41", "0", "0", "0"}));
    EXPECT_TRUE(log.lines().empty());
}

// A flush delivering a long backlog asks for one refresh per item. One runs at a time, all the
// asks made while it runs make one more run after it, and that last run is the one left in
// the files.
TEST(StartObsRefresh, AsksWhileOneRunsMakeOneMoreRunAfterIt) {
    TempDir dir;
    fill_overlay_files(dir.path(), "x");
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool open = false;
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    std::atomic<int> served{0};
    StatsServer server([&](httplib::Response& response) {
        const int now = ++in_flight;
        int most = most_in_flight.load();
        while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {
        }
        {
            std::unique_lock<std::mutex> lock(gate_mutex);
            gate_changed.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
        }
        response.set_content(R"({"total_pts": )" + std::to_string(++served) + "}",
                             "application/json");
        --in_flight;
    });
    EventLog log;
    constexpr int asks = 50;
    for (int i = 0; i < asks; ++i) {
        start_obs_refresh(server.url(), "s" + std::to_string(i), dir.path(), log.sink());
    }
    {
        const std::lock_guard<std::mutex> lock(gate_mutex);
        open = true;
    }
    gate_changed.notify_all();

    const std::string last_path = "/leaderboard/streamers/s49/obs-stats";
    const auto done = [&] {
        const auto requests = server.requests();
        return !requests.empty() && requests.back().path == last_path &&
               read_bytes(dir / "Velmora_TotalPoints.txt") == std::to_string(requests.size());
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(done());

    const auto requests = server.requests();
    EXPECT_LE(requests.size(), 2u) << "the asks made while one ran were not made one";
    EXPECT_EQ(most_in_flight.load(), 1);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace velmora
