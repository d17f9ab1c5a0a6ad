// The watcher's threads against a real save folder and a real server on 127.0.0.1, with
// short injected intervals. Every pass sends a heartbeat, so counting pings counts passes.

#include "capture/watched_files.hpp"
#include "capture/watcher.hpp"
#include "settings/json_text.hpp"
#include "watcher_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::watch::EventLog;
using test::watch::eventually;
using test::watch::GameFiles;
using test::watch::legacy_csv;
using test::watch::race_item;
using test::watch::RecordingServer;
using test::watch::Request;
using test::watch::result_csv;
using test::watch::stop_and_wait_ended;
using test::watch::summary_csv;
using test::watch::WAIT_LIMIT;

constexpr std::string_view RACE = "LastSeasonRace.csv";
constexpr std::string_view RACE_SUMMARY = "LastSeasonRaceSummary.csv";
const std::string RACE_WAITING = "Race captured — waiting for its matching final summary…";

// The snapshot ids of the race results the server received, in order of arrival.
std::vector<std::string> posted_ids(const std::vector<Request>& ingests) {
    std::vector<std::string> ids;
    for (const auto& request : ingests) {
        const auto body = parse_json(request.body);
        if (!body) {
            ids.push_back("<not JSON>");
            continue;
        }
        const std::string csv = body->value("csv_content", "");
        const auto start = csv.find("\r\n") + 2;
        ids.push_back(csv.substr(start, csv.find(',', start) - start));
    }
    return ids;
}

// How many heartbeats reached the server before its nth ingest request.
std::size_t pings_before_ingest(const std::vector<Request>& requests, std::size_t nth) {
    std::size_t pings = 0;
    std::size_t ingests = 0;
    for (const auto& request : requests) {
        if (request.path == "/ingest/ping") ++pings;
        if (request.path.starts_with("/ingest/r") && ++ingests == nth) return pings;
    }
    return 0;
}

class WatcherTest : public ::testing::Test {
protected:
    TempDir root;
    std::filesystem::path save = root / "SaveGames";
    std::filesystem::path queue_path = root / "Velmora" / "outbox.json";
    GameFiles game{save};
    RecordingServer server;
    std::shared_ptr<EventLog> log = EventLog::make();
    std::shared_ptr<Watcher> watcher;

    WatcherTest() { std::filesystem::create_directories(save); }

    void TearDown() override {
        server.release_ingest();
        EXPECT_TRUE(stop_and_wait_ended(watcher)) << "the watcher's thread did not end";
    }

    WatcherOptions options(std::chrono::milliseconds poll = 20ms) const {
        WatcherOptions options;
        options.queue_path = queue_path;
        options.program_folder = root / "program";
        options.poll_interval = poll;
        options.retry_cycles = 10;
        options.heartbeat_passes = 1;
        return options;
    }

    std::shared_ptr<Watcher> make_watcher(const WatcherOptions& options) {
        // Two trailing slashes: the server only answers the exact paths.
        return Watcher::create(save, server.url() + "//", "streamer", EventLog::sink_of(log),
                               options);
    }

    // Starts a watcher and waits until its start sequence is over and a first pass ran.
    void start(std::chrono::milliseconds poll = 20ms) {
        watcher = make_watcher(options(poll));
        watcher->start();
        ASSERT_TRUE(server.wait_passes(1)) << log->dump();
    }

    std::string outbox_text() const { return test::watch::read_bytes(queue_path); }

    bool outbox_becomes(const std::string& text) const {
        return eventually([&] { return outbox_text() == text; }, WAIT_LIMIT);
    }
};

TEST_F(WatcherTest, ResultThenFinalSummaryIsPostedOnceWithExactBody) {
    // Present before the start and never changed: not a new result.
    game.write("LastSeasonRoyale.csv", result_csv("OLD"));
    game.write("LastSeasonRoyaleSummary.csv", summary_csv("OLD"));
    game.write(MAP_FILE, "map\nTrack/One\n");
    // No periodic flush: the result can only go at the ask of the pass that queued it.
    WatcherOptions no_periodic = options();
    no_periodic.retry_cycles = 1000000;
    watcher = make_watcher(no_periodic);
    watcher->start();
    ASSERT_TRUE(server.wait_passes(1)) << log->dump();

    game.write(RACE, "snapshotid,name\r\nA1,\"Zo\xC3\xAB \"\"Z\"\"\"\r\n");
    ASSERT_TRUE(log->wait_for(RACE_WAITING, "info")) << log->dump();
    game.write(RACE_SUMMARY, summary_csv("A1"));
    ASSERT_TRUE(server.wait_for_ingests(1)) << log->dump();
    ASSERT_TRUE(server.wait_passes(3));

    const auto ingests = server.ingests();
    ASSERT_EQ(ingests.size(), 1u) << log->dump();
    EXPECT_EQ(ingests[0].path, "/ingest/race");
    EXPECT_EQ(ingests[0].body,
              R"({"streamer_username": "streamer", )"
              R"("csv_content": "snapshotid,name\r\nA1,\"Zo\u00eb \"\"Z\"\"\"\r\n", )"
              R"("summary_csv_content": "snapshotid,status\r\nA1,final\r\n", )"
              R"("map_csv_content": "map\nTrack/One\n"})");
    EXPECT_EQ(log->count(RACE_WAITING, "info"), 1u);
    EXPECT_TRUE(log->wait_for("Race saved — 3 players", "success"));
    EXPECT_TRUE(outbox_becomes("[]")) << outbox_text();
}

TEST_F(WatcherTest, FingerprintIsTimeToTheMillisecondAndSize) {
    game.write(RACE, legacy_csv("aaaa"));
    start();

    // Same bytes, later time: a change, and a legacy result goes with an empty summary.
    game.touch(RACE);
    ASSERT_TRUE(server.wait_for_ingests(1)) << log->dump();
    // Other bytes, same size, same time: not seen.
    game.write_keeping_time(RACE, legacy_csv("bbbb"));
    ASSERT_TRUE(server.wait_passes(3));
    // And once more with a later time: queued again.
    game.touch(RACE);
    ASSERT_TRUE(server.wait_for_ingests(2)) << log->dump();

    const auto ingests = server.ingests();
    ASSERT_EQ(ingests.size(), 2u);
    for (const auto& request : ingests) {
        const auto body = parse_json(request.body);
        ASSERT_TRUE(body);
        EXPECT_EQ((*body)["summary_csv_content"], "");
    }
    EXPECT_EQ((*parse_json(ingests[0].body))["csv_content"], legacy_csv("aaaa"));
    EXPECT_EQ((*parse_json(ingests[1].body))["csv_content"], legacy_csv("bbbb"));
}

// ---- What a change of one file alone does ------------------------------------------------

struct SingleChange {
    const char* name;
    std::string result;  // the race result, unchanged since before the start
    std::string_view changed_file;
    std::string changed_text;
    bool posted;
};

const SingleChange SINGLE_CHANGES[] = {
    {"SummaryCompletesResultWithId", result_csv("A1"), RACE_SUMMARY, summary_csv("A1"), true},
    {"SummaryNeverSendsResultWithoutIdColumn", legacy_csv(), RACE_SUMMARY, summary_csv("A1"),
     false},
    {"SummaryNeverSendsResultWithEmptyId", result_csv(""), RACE_SUMMARY, summary_csv(""), false},
    {"MapFileAloneSendsNothing", result_csv("A1"), MAP_FILE, "map\r\nOther\r\n", false},
};

void PrintTo(const SingleChange& row, std::ostream* out) {
    *out << row.name;
}

class SingleChanges : public WatcherTest, public ::testing::WithParamInterface<SingleChange> {};

TEST_P(SingleChanges, MakeTheRaceKindPendingOnlyWhenTheyShould) {
    const SingleChange& row = GetParam();
    game.write(RACE, row.result);
    game.write(RACE_SUMMARY, summary_csv("OLD", "provisional"));
    game.write(MAP_FILE, "map\r\nFirst\r\n");
    start();

    game.write(row.changed_file, row.changed_text);
    if (row.posted) {
        ASSERT_TRUE(server.wait_for_ingests(1)) << log->dump();
    }
    ASSERT_TRUE(server.wait_passes(3));
    EXPECT_EQ(server.ingests().size(), row.posted ? 1u : 0u) << log->dump();
    EXPECT_EQ(log->count(RACE_WAITING, "info"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, SingleChanges, ::testing::ValuesIn(SINGLE_CHANGES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Waiting and replacing ---------------------------------------------------------------

TEST_F(WatcherTest, ResultReplacedWhileWaitingIsNeverSent) {
    start();
    game.write(RACE, result_csv("A"));
    ASSERT_TRUE(log->wait_for(RACE_WAITING, "info"));
    ASSERT_TRUE(server.wait_passes(3));  // still waiting, still one message
    EXPECT_EQ(log->count(RACE_WAITING, "info"), 1u);

    game.write(RACE, result_csv("B"));
    ASSERT_TRUE(log->wait_for(RACE_WAITING, "info", 2));
    game.write(RACE_SUMMARY, summary_csv("A"));
    ASSERT_TRUE(server.wait_passes(3));
    EXPECT_TRUE(server.ingests().empty());

    game.write(RACE_SUMMARY, summary_csv("B"));
    ASSERT_TRUE(server.wait_for_ingests(1)) << log->dump();
    // Rewritten with the same id after it was queued: done, not sent again.
    game.touch(RACE);
    ASSERT_TRUE(server.wait_passes(3));
    EXPECT_EQ(posted_ids(server.ingests()), std::vector<std::string>{"B"});
    EXPECT_EQ(log->count(RACE_WAITING, "info"), 2u);
}

// ---- Files that cannot be read, folders that appear ---------------------------------------

TEST_F(WatcherTest, UnreadableResultIsReportedOncePerChange) {
    start();
    const std::string prefix = "Read error LastSeasonRace.csv: ";
    game.make_unreadable(RACE);
    ASSERT_TRUE(eventually([&] { return log->count_starting(prefix, "error") >= 1; }, WAIT_LIMIT));
    ASSERT_TRUE(server.wait_passes(3));
    EXPECT_EQ(log->count_starting(prefix, "error"), 1u) << log->dump();

    game.touch(RACE);
    ASSERT_TRUE(eventually([&] { return log->count_starting(prefix, "error") >= 2; }, WAIT_LIMIT));
    ASSERT_TRUE(server.wait_passes(3));
    EXPECT_EQ(log->count_starting(prefix, "error"), 2u) << log->dump();
    EXPECT_TRUE(server.ingests().empty());
}

#ifndef _WIN32
TEST_F(WatcherTest, AFileThatCannotBeLookedAtIsReportedOncePerState) {
    start();
    // A link to itself: every look at it fails the same way.
    std::filesystem::create_symlink(RACE, save / RACE);
    const std::string prefix = "Read error LastSeasonRace.csv: ";
    ASSERT_TRUE(eventually([&] { return log->count_starting(prefix, "error") >= 1; }, WAIT_LIMIT));
    ASSERT_TRUE(server.wait_passes(5));
    EXPECT_EQ(log->count_starting(prefix, "error"), 1u) << log->dump();

    std::filesystem::remove(save / RACE);
    ASSERT_TRUE(server.wait_passes(2));
    std::filesystem::create_symlink(RACE, save / RACE);
    ASSERT_TRUE(eventually([&] { return log->count_starting(prefix, "error") >= 2; }, WAIT_LIMIT));
}
#endif

TEST_F(WatcherTest, SaveFolderThatAppearsLaterIsWatched) {
    std::filesystem::remove(save);
    start();
    EXPECT_EQ(log->count("⚠ Save folder not found: " + save.string(), "error"), 1u) << log->dump();

    game.write(RACE, result_csv("A1"));
    game.write(RACE_SUMMARY, summary_csv("A1"));
    ASSERT_TRUE(server.wait_for_ingests(1)) << log->dump();
    EXPECT_EQ(posted_ids(server.ingests()), std::vector<std::string>{"A1"});
}

// ---- The outbox across flushes and runs -----------------------------------------------------

TEST_F(WatcherTest, EarlierOutboxGoesAtStartAndTransientFailureKeepsOrder) {
    test::watch::write_bytes(queue_path, outbox_file_text({race_item("P1"), race_item("P2")}));
    server.script_statuses({503});
    // Passes send no heartbeat here, so the start's requests are the first three whatever
    // the scanning does meanwhile.
    WatcherOptions quiet = options();
    quiet.heartbeat_passes = 1000000;
    watcher = make_watcher(quiet);
    watcher->start();

    // The start sequence's flush: P1 gets 503 and holds P2 back.
    ASSERT_TRUE(log->wait_for("Race ingest server error (503) — queued, will retry.", "error"));
    EXPECT_EQ(log->count("Sending 2 pending result(s)…", "info"), 1u);
    EXPECT_EQ(posted_ids(server.ingests()), std::vector<std::string>{"P1"});
    EXPECT_EQ(pings_before_ingest(server.requests(), 1), 1u)
        << "the flush belongs to the start sequence";
    // Heartbeat, then the overlay refresh (waited for), then the flush.
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/ingest/ping");
    EXPECT_EQ(requests[1].path, "/leaderboard/streamers/streamer/obs-stats");
    EXPECT_EQ(requests[2].path, "/ingest/race");

    // A new result joins behind them; its flush sends all three, oldest first.
    game.write(RACE, result_csv("N1"));
    game.write(RACE_SUMMARY, summary_csv("N1"));
    ASSERT_TRUE(server.wait_for_ingests(4)) << log->dump();
    EXPECT_EQ(posted_ids(server.ingests()), (std::vector<std::string>{"P1", "P1", "P2", "N1"}));
    EXPECT_TRUE(outbox_becomes("[]")) << outbox_text();
}

TEST_F(WatcherTest, HeartbeatsAndPeriodicFlushesKeepTheirOwnCounts) {
    test::watch::write_bytes(queue_path, outbox_file_text({race_item("P1")}));
    server.script_statuses(std::vector<int>(20, 503));
    // Passes far enough apart that requests of different passes never cross on their way:
    // heartbeats and flushes go from threads of their own.
    WatcherOptions every = options(150ms);
    every.heartbeat_passes = 3;
    every.retry_cycles = 5;
    watcher = make_watcher(every);
    watcher->start();

    // H = heartbeat, F = flush attempt. Start: H then F; then passes 3, 5, 6, 9, 10 and 12;
    // then pass 15, where both go, in either order.
    const std::string expected = "HFHFHHFH";
    std::string seen;
    ASSERT_TRUE(server.wait_until([&](const std::vector<Request>& requests) {
        seen.clear();
        for (const auto& request : requests) {
            if (request.path == "/ingest/ping") seen += 'H';
            if (request.path == "/ingest/race") seen += 'F';
        }
        return seen.size() >= expected.size() + 2;
    })) << seen;
    EXPECT_EQ(seen.substr(0, expected.size()), expected);
    std::string last_pass = seen.substr(expected.size(), 2);
    std::sort(last_pass.begin(), last_pass.end());
    EXPECT_EQ(last_pass, "FH") << seen;
    EXPECT_EQ(outbox_text(), outbox_file_text({race_item("P1")}));
}

// ---- Scanning while a slow server drains a backlog -----------------------------------------

// The game finishes results while the server takes long over a backlog: each new result is
// queued within a few passes, and everything arrives once, oldest first.
TEST_F(WatcherTest, NewResultsAreQueuedWithinAFewPassesWhileABacklogDrainsSlowly) {
    std::vector<Json> backlog;
    std::vector<std::string> expected;
    for (int i = 1; i <= 6; ++i) {
        expected.push_back("P" + std::to_string(i));
        backlog.push_back(race_item(expected.back()));
    }
    test::watch::write_bytes(queue_path, outbox_file_text(backlog));
    // Slow throughout, and the first answer held back until every new result is queued, so
    // that all of them are written while the backlog's flush is under way.
    server.slow_ingest(50ms);
    server.hold_ingest();
    start();
    ASSERT_TRUE(server.wait_for_ingests(1));

    for (int i = 1; i <= 4; ++i) {
        const std::string id = "N" + std::to_string(i);
        SCOPED_TRACE(id);
        game.write(RACE, result_csv(id));
        game.write(RACE_SUMMARY, summary_csv(id));
        const std::size_t pings_at_write = server.pings();
        ASSERT_TRUE(
            eventually([&] { return outbox_text().find(id) != std::string::npos; }, WAIT_LIMIT))
            << log->dump();
        EXPECT_LE(server.pings(), pings_at_write + 4) << "queued only after more than a few passes";
        expected.push_back(id);
    }
    EXPECT_EQ(server.ingests().size(), 1u) << "the backlog's first delivery is still under way";

    server.release_ingest();
    ASSERT_TRUE(server.wait_for_ingests(expected.size())) << log->dump();
    EXPECT_TRUE(outbox_becomes("[]")) << outbox_text();
    EXPECT_EQ(posted_ids(server.ingests()), expected);
}

// ---- Stopping ----------------------------------------------------------------------------

TEST_F(WatcherTest, StopDuringTheWaitEndsWithoutAnotherPass) {
    watcher = make_watcher(options(1h));
    watcher->start();
    ASSERT_TRUE(server.wait_until([](const auto& requests) {
        return !requests.empty() && requests.back().path.find("obs-stats") != std::string::npos;
    }));
    std::weak_ptr<Watcher> alive = watcher;
    watcher->stop();
    watcher->stop();  // again: harmless
    watcher.reset();
    // The wait would last an hour; the thread ends long before.
    ASSERT_TRUE(eventually([&] { return alive.expired(); }, WAIT_LIMIT));
    EXPECT_EQ(server.pings(), 1u);
}

TEST_F(WatcherTest, StopBeforeStartStillRunsTheWholeStartSequence) {
    test::watch::write_bytes(queue_path, outbox_file_text({race_item("P1")}));
    watcher = make_watcher(options());
    watcher->stop();
    watcher->start();
    watcher->start();  // started once
    ASSERT_TRUE(stop_and_wait_ended(watcher));

    EXPECT_EQ(posted_ids(server.ingests()), std::vector<std::string>{"P1"});
    EXPECT_EQ(server.pings(), 1u);
    EXPECT_EQ(outbox_text(), "[]");
}

TEST_F(WatcherTest, ReleasedWatcherKeepsRunningUntilStopped) {
    std::weak_ptr<Watcher> alive;
    {
        auto local = make_watcher(options());
        alive = local;
        local->start();
    }  // whoever started it is gone; its thread holds it
    ASSERT_TRUE(server.wait_passes(2));
    game.write(RACE, result_csv("A1"));
    game.write(RACE_SUMMARY, summary_csv("A1"));
    ASSERT_TRUE(server.wait_for_ingests(1)) << log->dump();

    if (auto running = alive.lock()) running->stop();
    EXPECT_TRUE(eventually([&] { return alive.expired(); }, WAIT_LIMIT));
}

// ---- Restarts ----------------------------------------------------------------------------

// Starts a watcher, lets a few passes run, and stops it as a close would.
void run_once(const std::shared_ptr<Watcher>& watcher, RecordingServer& server) {
    watcher->start();
    ASSERT_TRUE(server.wait_passes(3));
    watcher->stop();
    ASSERT_TRUE(watcher->wait_until_finished(WAIT_LIMIT));
}

TEST_F(WatcherTest, ResultsFinishedWhileClosedAreSentOnceAfterAnyNumberOfRestarts) {
    game.write(RACE, result_csv("OLD"));
    game.write(RACE_SUMMARY, summary_csv("OLD"));
    run_once(make_watcher(options()), server);  // the first start: what is there counts as sent
    ASSERT_TRUE(server.ingests().empty());

    // While closed: a race with its summary, a royale without a snapshot id.
    game.write(RACE, result_csv("R1"));
    game.write(RACE_SUMMARY, summary_csv("R1"));
    game.write("LastSeasonRoyale.csv", legacy_csv("L"));
    for (int start = 0; start < 3; ++start) run_once(make_watcher(options()), server);

    std::vector<std::string> paths;
    for (const auto& request : server.ingests()) paths.push_back(request.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/ingest/race", "/ingest/royale"})) << log->dump();
}

TEST_F(WatcherTest, AResultWaitingAtCloseIsSentWhenItsSummaryCameWhileClosed) {
    run_once(make_watcher(options()), server);
    auto first = make_watcher(options());
    first->start();
    game.write(RACE, result_csv("W1"));
    ASSERT_TRUE(log->wait_for(RACE_WAITING, "info"));
    first->stop();
    ASSERT_TRUE(first->wait_until_finished(WAIT_LIMIT));

    game.write(RACE_SUMMARY, summary_csv("W1"));
    start();
    ASSERT_TRUE(server.wait_for_ingests(1)) << log->dump();
    ASSERT_TRUE(server.wait_passes(3));
    EXPECT_EQ(posted_ids(server.ingests()), std::vector<std::string>{"W1"});
}

TEST_F(WatcherTest, TheLastPassAtStopQueuesAResultOfTheLastPollInterval) {
    run_once(make_watcher(options()), server);
    // The next pass would come in an hour: only the last pass can see the result.
    auto closing = make_watcher(options(1h));
    closing->start();
    ASSERT_TRUE(server.wait_until([](const auto& requests) {
        return !requests.empty() && requests.back().path.find("obs-stats") != std::string::npos;
    }));
    game.write(RACE, result_csv("L1"));
    game.write(RACE_SUMMARY, summary_csv("L1"));
    closing->stop();
    ASSERT_TRUE(closing->wait_until_finished(WAIT_LIMIT));
    EXPECT_NE(outbox_text().find("L1"), std::string::npos) << outbox_text();
    EXPECT_TRUE(server.ingests().empty());

    // A watcher that never started has nothing to finish.
    EXPECT_TRUE(make_watcher(options())->wait_until_finished(0ms));
}

// ---- Replacing a watcher in the middle of a flush -------------------------------------------

TEST_F(WatcherTest, ReplacementMidFlushDeliversEveryItemOnceInOrder) {
    test::watch::write_bytes(queue_path, outbox_file_text({race_item("P1"), race_item("P2"),
                                                           race_item("P3"), race_item("P4")}));
    server.hold_ingest();
    auto old_watcher = make_watcher(options());
    old_watcher->start();
    ASSERT_TRUE(server.wait_for_ingests(1));  // the old one is inside its flush, held

    // The new one is built on another thread so that a construction that waited for the
    // flush would show as a time-out here rather than hang the test.
    auto building = std::async(std::launch::async, [&] { return make_watcher(options()); });
    ASSERT_EQ(building.wait_for(WAIT_LIMIT), std::future_status::ready)
        << "construction waited for the old watcher's flush";
    watcher = building.get();
    old_watcher->stop();
    watcher->start();
    // Its start refresh follows its snapshot; then it waits for the flush turn. (The old
    // one scans on while its flush is held, so heartbeats tell nothing here.)
    ASSERT_TRUE(server.wait_until([](const std::vector<Request>& requests) {
        return std::count_if(requests.begin(), requests.end(), [](const Request& request) {
                   return request.path.ends_with("/obs-stats");
               }) >= 2;
    }));

    // A result that only the new watcher sees goes behind everything the old one held.
    game.write(RACE, result_csv("N1"));
    game.write(RACE_SUMMARY, summary_csv("N1"));
    server.release_ingest();

    ASSERT_TRUE(server.wait_for_ingests(5)) << log->dump();
    ASSERT_TRUE(stop_and_wait_ended(old_watcher));
    ASSERT_TRUE(server.wait_passes(3));
    EXPECT_EQ(posted_ids(server.ingests()),
              (std::vector<std::string>{"P1", "P2", "P3", "P4", "N1"}));
    EXPECT_TRUE(outbox_becomes("[]")) << outbox_text();
}

// ---- Waiting count and send-now -------------------------------------------------------------

// Every count a watcher reported, in order, from any thread.
class WaitingLog {
public:
    static WaitingSink sink_of(const std::shared_ptr<WaitingLog>& log) {
        return [log](WaitingCount count) {
            {
                const std::lock_guard lock(log->_mutex);
                log->_counts.push_back(count.waiting);
                log->_orders.push_back(count.order);
            }
            log->_changed.notify_all();
        };
    }

    std::vector<std::size_t> counts() const {
        const std::lock_guard lock(_mutex);
        return _counts;
    }

    // The count with the highest order: what a listener that drops older counts shows.
    std::size_t newest() const {
        const std::lock_guard lock(_mutex);
        const auto at = std::max_element(_orders.begin(), _orders.end()) - _orders.begin();
        return _counts.at(static_cast<std::size_t>(at));
    }

    // Waits until `n` counts in all have been reported.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, WAIT_LIMIT, [&] { return _counts.size() >= n; });
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::size_t> _counts;
    std::vector<std::uint64_t> _orders;
};

// No periodic flush gets in the way: only results and asks make one. An hour-long poll means
// that anything happening at once was woken, not polled.
class SendNowTest : public WatcherTest {
protected:
    std::shared_ptr<WaitingLog> waiting = std::make_shared<WaitingLog>();

    std::shared_ptr<Watcher> make_watcher(std::chrono::milliseconds poll) {
        WatcherOptions rare = options(poll);
        rare.retry_cycles = 100000;
        return Watcher::create(save, server.url(), "streamer", EventLog::sink_of(log), rare,
                               WaitingLog::sink_of(waiting));
    }
};

const std::string RETRY_503 = "Race ingest server error (503) — queued, will retry.";

TEST_F(SendNowTest, WaitingCountFollowsAppendFailedFlushDeliveredFlushAndRestart) {
    server.script_statuses(std::vector<int>(100, 503));
    watcher = make_watcher(20ms);
    ASSERT_EQ(waiting->counts(), std::vector<std::size_t>{0}) << "the load reports on its own";
    watcher->start();
    ASSERT_TRUE(waiting->wait_for(2));  // the start sequence's flush of nothing

    // Appended, then its flush fails: one result still waits.
    game.write(RACE, result_csv("A1"));
    game.write(RACE_SUMMARY, summary_csv("A1"));
    ASSERT_TRUE(log->wait_for(RETRY_503, "error")) << log->dump();
    ASSERT_TRUE(waiting->wait_for(4));
    EXPECT_EQ(waiting->counts(), (std::vector<std::size_t>{0, 0, 1, 1}));

    // A restart finds it in the outbox and says so at once.
    ASSERT_TRUE(stop_and_wait_ended(watcher));
    const auto before_restart = waiting->counts().size();
    watcher = make_watcher(1h);
    ASSERT_EQ(waiting->counts().size(), before_restart + 1);
    EXPECT_EQ(waiting->counts().back(), 1u);

    // Delivered: nothing waits any more.
    server.script_statuses({});
    watcher->start();
    ASSERT_TRUE(server.wait_for_ingests(2)) << log->dump();
    ASSERT_TRUE(waiting->wait_for(before_restart + 2));
    EXPECT_EQ(waiting->counts().back(), 0u);
    EXPECT_EQ(test::watch::read_bytes(queue_path), "[]");
}

// The old watcher counts after its append, then its report is held up on the way (a busy
// thread, say) while its successor appends and reports. The late report must not win.
TEST_F(SendNowTest, AReplacedWatchersLateCountLosesToItsSuccessors) {
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool armed = false;
    bool held = false;
    bool released = false;
    const WaitingSink to_log = WaitingLog::sink_of(waiting);
    const WaitingSink held_up = [&](WaitingCount count) {
        {
            std::unique_lock lock(gate_mutex);
            if (armed) {
                held = true;
                gate_changed.notify_all();
                gate_changed.wait(lock, [&] { return released; });
            }
        }
        to_log(count);
    };
    const auto old_watcher = Watcher::create(save, server.url(), "streamer", EventLog::sink_of(log),
                                             options(1h), held_up);
    {
        const std::lock_guard lock(gate_mutex);
        armed = true;
    }
    auto appending = std::async(std::launch::async, [&] {
        return old_watcher->_enqueue("race", race_item("A1")["payload"], "A1");
    });
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate_changed.wait_for(lock, WAIT_LIMIT, [&] { return held; }));
    }
    watcher = make_watcher(1h);
    EXPECT_TRUE(watcher->_enqueue("race", race_item("B1")["payload"], "B1"));
    {
        const std::lock_guard lock(gate_mutex);
        released = true;
    }
    gate_changed.notify_all();
    EXPECT_TRUE(appending.get());

    ASSERT_EQ(waiting->counts(), (std::vector<std::size_t>{0, 1, 2, 1})) << "arrival order";
    EXPECT_EQ(waiting->newest(), 2u);
}

TEST_F(SendNowTest, FlushNowDeliversWithinTheWaitNotAtTheNextPoll) {
    test::watch::write_bytes(queue_path, outbox_file_text({race_item("P1")}));
    server.script_statuses({503});
    watcher = make_watcher(1h);
    watcher->start();
    ASSERT_TRUE(log->wait_for(RETRY_503, "error")) << log->dump();
    ASSERT_TRUE(waiting->wait_for(2));  // load and the start flush: both 1
    EXPECT_EQ(waiting->counts(), (std::vector<std::size_t>{1, 1}));

    watcher->flush_now();
    ASSERT_TRUE(server.wait_for_ingests(2)) << log->dump();
    ASSERT_TRUE(waiting->wait_for(3));
    EXPECT_EQ(waiting->counts().back(), 0u);
    EXPECT_EQ(server.pings(), 1u) << "a send-now flushes; it runs no pass";
}

TEST_F(SendNowTest, FlushNowWhileAFlushRunsDoesNotDoubleIt) {
    test::watch::write_bytes(queue_path, outbox_file_text({race_item("P1")}));
    server.script_statuses({503, 503});
    server.hold_ingest();
    watcher = make_watcher(1h);
    watcher->start();
    ASSERT_TRUE(server.wait_for_ingests(1));  // inside the start flush, held

    watcher->flush_now();
    watcher->flush_now();
    server.release_ingest();
    ASSERT_TRUE(log->wait_for(RETRY_503, "error"));
    ASSERT_TRUE(waiting->wait_for(2));
    // Given time to run, a doubled flush would show as a second request.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.ingests().size(), 1u);

    // Once the flush is over, the next ask is heard.
    watcher->flush_now();
    ASSERT_TRUE(server.wait_for_ingests(2)) << log->dump();
}

TEST_F(SendNowTest, FlushNowWithAnEmptyOutboxSendsAndSaysNothing) {
    watcher = make_watcher(1h);
    watcher->start();
    ASSERT_TRUE(waiting->wait_for(2));
    const auto lines_before = log->lines().size();

    watcher->flush_now();
    ASSERT_TRUE(waiting->wait_for(3)) << "the flush ran";
    EXPECT_EQ(waiting->counts(), (std::vector<std::size_t>{0, 0, 0}));
    EXPECT_TRUE(server.ingests().empty());
    EXPECT_EQ(log->lines().size(), lines_before) << log->dump();
}

TEST_F(SendNowTest, StopWinsOverAnAskedFlush) {
    test::watch::write_bytes(queue_path, outbox_file_text({race_item("P1")}));
    server.script_statuses({503});
    watcher = make_watcher(1h);
    watcher->start();
    ASSERT_TRUE(log->wait_for(RETRY_503, "error"));
    ASSERT_TRUE(waiting->wait_for(2));

    watcher->stop();
    watcher->flush_now();
    ASSERT_TRUE(stop_and_wait_ended(watcher));
    EXPECT_EQ(server.ingests().size(), 1u);
}

}  // namespace
}  // namespace velmora
