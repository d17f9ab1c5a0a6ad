// What the window learns of the outbox (how many results wait) and its "send now": a
// watcher with an hour-long poll, so anything that happens at once was woken, not polled.

#include "capture/watcher.hpp"
#include "settings/json_text.hpp"
#include "watcher_harness.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::watch::EventLog;
using test::watch::GameFiles;
using test::watch::RecordingServer;
using test::watch::result_csv;
using test::watch::stop_and_wait_ended;
using test::watch::summary_csv;
using test::watch::WAIT_LIMIT;

constexpr std::string_view RACE = "LastSeasonRace.csv";
constexpr std::string_view RACE_SUMMARY = "LastSeasonRaceSummary.csv";
const std::string RETRY_503 = "Race ingest server error (503) — queued, will retry.";

Json race_item(std::string_view snapshot_id) {
    Json payload = Json::object();
    payload["streamer_username"] = "streamer";
    payload["csv_content"] = result_csv(snapshot_id);
    payload["summary_csv_content"] = summary_csv(snapshot_id);
    payload["map_csv_content"] = "";
    return Json{{"kind", "race"}, {"payload", payload}};
}

// Every count a watcher reported, in order, from any thread.
class WaitingLog {
public:
    static WaitingSink sink_of(const std::shared_ptr<WaitingLog>& log) {
        return [log](std::size_t waiting) {
            {
                const std::lock_guard lock(log->_mutex);
                log->_counts.push_back(waiting);
            }
            log->_changed.notify_all();
        };
    }

    std::vector<std::size_t> counts() const {
        const std::lock_guard lock(_mutex);
        return _counts;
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
};

class SendNowTest : public ::testing::Test {
protected:
    TempDir root;
    std::filesystem::path save = root / "SaveGames";
    std::filesystem::path queue_path = root / "Velmora" / "outbox.json";
    GameFiles game{save};
    RecordingServer server;
    std::shared_ptr<EventLog> log = EventLog::make();
    std::shared_ptr<WaitingLog> waiting = std::make_shared<WaitingLog>();
    std::shared_ptr<Watcher> watcher;

    SendNowTest() { std::filesystem::create_directories(save); }

    void TearDown() override {
        server.release_ingest();
        EXPECT_TRUE(stop_and_wait_ended(watcher)) << "the watcher's thread did not end";
    }

    // No periodic flush gets in the way: only results and asks make one.
    std::shared_ptr<Watcher> make_watcher(std::chrono::milliseconds poll) {
        WatcherOptions options;
        options.queue_path = queue_path;
        options.program_folder = root / "program";
        options.poll_interval = poll;
        options.retry_cycles = 100000;
        options.heartbeat_passes = 1;
        return Watcher::create(save, server.url(), "streamer", EventLog::sink_of(log), options,
                               WaitingLog::sink_of(waiting));
    }
};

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
