#include "capture/delivery.hpp"

#include "event_log.hpp"
#include "support/gate.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using test::EventLog;
using test::Gate;
using test::Line;
using test::LocalServer;
using test::read_bytes;
using test::TempDir;

struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

struct Request {
    std::string path;
    std::string body;
};

// An ingest server that answers from a script, one answer per request (the last one
// repeats), and keeps every request it got.
class IngestServer {
public:
    explicit IngestServer(std::vector<Answer> script,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                          Gate* gate = nullptr)
        : _script(script.begin(), script.end()), _delay(delay), _gate(gate) {
        const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
            Answer answer;
            {
                const std::lock_guard<std::mutex> guard(_mutex);
                _requests.push_back({request.path, request.body});
                _received_at = std::chrono::steady_clock::now();
                answer = _script.size() > 1 ? _script.front() : _script.back();
                if (_script.size() > 1) _script.pop_front();
            }
            if (_delay.count() > 0) std::this_thread::sleep_for(_delay);
            if (_gate != nullptr) _gate->wait();
            response.status = answer.status;
            response.set_content(answer.body, answer.content_type);
        };
        _server.server().Post("/ingest/race", handle);
        _server.server().Post("/ingest/royale", handle);
        _server.start();
    }

    std::string url() const { return _server.url(); }

    std::vector<Request> requests() const {
        const std::lock_guard<std::mutex> guard(_mutex);
        return _requests;
    }

    // When the last request had arrived whole.
    std::chrono::steady_clock::time_point received_at() const {
        const std::lock_guard<std::mutex> guard(_mutex);
        return _received_at;
    }

private:
    LocalServer _server;
    mutable std::mutex _mutex;
    std::deque<Answer> _script;
    std::chrono::milliseconds _delay;
    Gate* _gate;
    std::vector<Request> _requests;
    std::chrono::steady_clock::time_point _received_at;
};

Json race_item(const std::string& csv) {
    Json payload = Json::object();
    payload["streamer_username"] = "alice";
    payload["csv_content"] = csv;
    payload["summary_csv_content"] = "summary";
    payload["map_csv_content"] = "";
    Json item = Json::object();
    item["kind"] = "race";
    item["payload"] = payload;
    return item;
}

Json royale_item(const std::string& csv) {
    Json item = race_item(csv);
    item["kind"] = "royale";
    return item;
}

// A loopback port where nothing listens.
std::string refused_address() {
    LocalServer server;
    server.start();
    const std::string url = server.url();
    server.stop();
    return url;
}

const char* outcome_name(Delivery outcome) {
    switch (outcome) {
        case Delivery::ok:
            return "ok";
        case Delivery::drop:
            return "drop";
        case Delivery::retry:
            return "retry";
    }
    return "?";
}

struct AnswerCase {
    const char* name;
    Json item;
    Answer answer;
    Delivery outcome;
    std::vector<Line> lines;
};

TEST(DeliverItem, EveryAnswerGivesItsLinesAndOutcome) {
    const std::string offline =
        " not saved — Twitch shows you offline. Results only save while you're live.";
    const std::vector<AnswerCase> cases = {
        {"race 200 with entries only",
         race_item("r"),
         {200, R"({"entries_saved": 12})"},
         Delivery::ok,
         {{"Race saved — 12 players", "success"}}},
        {"race 200 without JSON",
         race_item("r"),
         {200, "<html>fine</html>", "text/html"},
         Delivery::ok,
         {{"Race saved — ? players", "success"}}},
        {"race 200 with JSON that is not an object",
         race_item("r"),
         {200, R"([{"entries_saved": 3}])"},
         Delivery::ok,
         {{"Race saved — ? players", "success"}}},
        {"race 201 with map and world record",
         race_item("r"),
         {201, R"({"entries_saved": 8, "map_name": "Loop \"de\" Loop", "new_world_record": true,)"
               R"( "wr_holder": "bob", "other": 1})"},
         Delivery::ok,
         {{"Race saved on \"Loop \"de\" Loop\" — 8 players", "success"},
          {"  🏅 NEW WORLD RECORD — bob!", "wr"}}},
        {"race world record without holder",
         race_item("r"),
         {200, R"({"entries_saved": 0, "new_world_record": 1})"},
         Delivery::ok,
         {{"Race saved — 0 players", "success"}, {"  🏅 NEW WORLD RECORD — ?!", "wr"}}},
        {"race answer members that are not set",
         race_item("r"),
         {200, R"({"entries_saved": 5, "map_name": "", "new_world_record": false})"},
         Delivery::ok,
         {{"Race saved — 5 players", "success"}}},
        {"race entries that are not a whole number",
         race_item("r"),
         {200, R"({"entries_saved": "many", "map_name": 7})"},
         Delivery::ok,
         {{"Race saved on \"7\" — many players", "success"}}},
        {"race answer with a number beyond the double range",
         race_item("r"),
         {200, R"({"entries_saved": 9, "map_name": "Loop", "score": 1e400})"},
         Delivery::ok,
         {{"Race saved on \"Loop\" — 9 players", "success"}}},
        {"royale entries beyond the double range",
         royale_item("y"),
         {200, R"({"entries_saved": -1e400})"},
         Delivery::ok,
         {{"Royale saved — -inf players", "success"}}},
        {"royale ignores map and world record",
         royale_item("y"),
         {200, R"({"entries_saved": 30, "map_name": "Arena", "new_world_record": true,)"
               R"( "wr_holder": "bob"})"},
         Delivery::ok,
         {{"Royale saved — 30 players", "success"}}},
        {"race 409", race_item("r"), {409, "{}"}, Delivery::drop, {{"Race" + offline, "error"}}},
        {"royale 409 without JSON",
         royale_item("y"),
         {409, "offline", "text/plain"},
         Delivery::drop,
         {{"Royale" + offline, "error"}}},
        {"royale 422 with a text detail",
         royale_item("y"),
         {422, R"({"detail": "Unknown streamer"})"},
         Delivery::drop,
         {{"Royale ingest error (422): Unknown streamer — discarded.", "error"}}},
        {"race 422 with a detail that is not text",
         race_item("r"),
         {422, R"({"detail": [{"loc": ["body"], "msg": "missing"}]})"},
         Delivery::drop,
         {{R"(Race ingest error (422): [{"loc": ["body"], "msg": "missing"}] — discarded.)",
           "error"}}},
        {"race 400 without JSON",
         race_item("r"),
         {400, "Bad Request", "text/plain"},
         Delivery::drop,
         {{"Race ingest error (400): bad data — discarded.", "error"}}},
        {"race 404 with an empty detail",
         race_item("r"),
         {404, R"({"detail": ""})"},
         Delivery::drop,
         {{"Race ingest error (404): bad data — discarded.", "error"}}},
        {"race 503",
         race_item("r"),
         {503, "down", "text/plain"},
         Delivery::retry,
         {{"Race ingest server error (503) — queued, will retry.", "error"}}},
        {"royale 500 with a detail",
         royale_item("y"),
         {500, R"({"detail": "boom"})"},
         Delivery::retry,
         {{"Royale ingest server error (500) — queued, will retry.", "error"}}},
        {"race 408 is retried",
         race_item("r"),
         {408, "{}"},
         Delivery::retry,
         {{"Race ingest server error (408) — queued, will retry.", "error"}}},
        {"royale 429 is retried",
         royale_item("y"),
         {429, R"({"detail": "slow down"})"},
         Delivery::retry,
         {{"Royale ingest server error (429) — queued, will retry.", "error"}}},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        IngestServer server({c.answer});
        EventLog log;
        const Delivery outcome = deliver_item(server.url() + "/", c.item, log.sink());
        EXPECT_STREQ(outcome_name(outcome), outcome_name(c.outcome));
        EXPECT_EQ(log.lines(), c.lines);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, c.item["kind"] == "race" ? "/ingest/race" : "/ingest/royale");
        EXPECT_EQ(requests[0].body, to_compact_text(c.item["payload"]));
    }
}

TEST(DeliverItem, ItemsOfOtherShapesGoToRoyale) {
    const std::vector<std::pair<const char*, Json>> cases = {
        {"no kind", Json{{"payload", {{"csv_content", "x"}}}}},
        {"unknown kind", Json{{"kind", "sprint"}, {"payload", {{"csv_content", "x"}}}}},
        {"kind that is not text", Json{{"kind", 1}, {"payload", {{"csv_content", "x"}}}}},
    };
    for (const auto& [name, item] : cases) {
        SCOPED_TRACE(name);
        IngestServer server({{200, R"({"entries_saved": 4, "new_world_record": true})"}});
        EventLog log;
        EXPECT_EQ(deliver_item(server.url(), item, log.sink()), Delivery::ok);
        EXPECT_EQ(log.lines(), (std::vector<Line>{{"Royale saved — 4 players", "success"}}));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/ingest/royale");
        EXPECT_EQ(requests[0].body, R"({"csv_content": "x"})");
    }
}

TEST(DeliverItem, MissingOrOddPayloadIsSentAsAnEmptyObject) {
    const std::vector<std::pair<const char*, Json>> cases = {
        {"absent", Json{{"kind", "race"}}},
        {"empty array", Json{{"kind", "race"}, {"payload", Json::array()}}},
        {"text", Json{{"kind", "race"}, {"payload", "abc"}}},
    };
    for (const auto& [name, item] : cases) {
        SCOPED_TRACE(name);
        IngestServer server({{422, "{}"}});
        EventLog log;
        EXPECT_EQ(deliver_item(server.url(), item, log.sink()), Delivery::drop);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].body, "{}");
    }
}

TEST(DeliverItem, FailuresWithoutAnAnswerAreRetried) {
    EventLog log;
    EXPECT_EQ(deliver_item(refused_address(), race_item("r"), log.sink()), Delivery::retry);
    EXPECT_EQ(log.lines(),
              (std::vector<Line>{{"Cannot reach server — result queued, will retry.", "error"}}));

    log.clear();
    {
        Gate gate{std::chrono::seconds(30)};
        IngestServer slow({{200, R"({"entries_saved": 1})"}}, std::chrono::milliseconds(0), &gate);
        EXPECT_EQ(deliver_item(slow.url(), race_item("r"), log.sink(), 1), Delivery::retry);
        gate.open();
    }
    EXPECT_EQ(log.lines(),
              (std::vector<Line>{{"Server timed out — result queued, will retry.", "error"}}));

    log.clear();
    EXPECT_EQ(deliver_item("ftp://127.0.0.1:9", race_item("r"), log.sink()), Delivery::retry);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& message = lines[0].first;
    const std::string head = "Send failed: ";
    const std::string tail = " — result queued, will retry.";
    ASSERT_GT(message.size(), head.size() + tail.size()) << message;
    EXPECT_EQ(message.substr(0, head.size()), head);
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    EXPECT_EQ(lines[0].second, "error");
}

// A megabyte of results sent to a server that never answers: the bytes just sent do not
// stretch the wait for the answer past the time-out.
TEST(DeliverItem, LargeItemTimesOutWithinItsTimeOut) {
    EventLog log;
    Gate gate{std::chrono::seconds(30)};
    IngestServer silent({{200, R"({"entries_saved": 1})"}}, std::chrono::milliseconds(0), &gate);
    EXPECT_EQ(deliver_item(silent.url(), race_item(std::string(1024 * 1024, 'r')), log.sink(), 2),
              Delivery::retry);
    // Counted from the moment the server had the whole request: sending a megabyte may take
    // its own time on a slow machine.
    const auto waited = std::chrono::steady_clock::now() - silent.received_at();
    gate.open();
    ASSERT_EQ(silent.requests().size(), 1u);
    EXPECT_LE(waited, std::chrono::seconds(3));
    EXPECT_EQ(log.lines(),
              (std::vector<Line>{{"Server timed out — result queued, will retry.", "error"}}));
}

// The flush as the watcher runs it, against a real server and a real outbox file.
class FlushTest : public ::testing::Test {
protected:
    std::filesystem::path queue() const { return _dir / "outbox.json"; }

    void flush(Outbox& outbox, const std::string& server) {
        flush_outbox(
            outbox, [&](const Json& item) { return deliver_item(server, item, log.sink()); },
            log.sink());
    }

    TempDir _dir;
    EventLog log;
};

TEST_F(FlushTest, EmptyOutboxSendsAndSaysNothing) {
    IngestServer server({{200, "{}"}});
    Outbox outbox(queue());
    flush(outbox, server.url());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FlushTest, OneItemIsDeliveredWithoutTheSendingLine) {
    IngestServer server({{200, R"({"entries_saved": 12})"}});
    Outbox outbox(queue());
    outbox.enqueue("race", race_item("r")["payload"], log.sink());
    flush(outbox, server.url());
    EXPECT_EQ(log.lines(), (std::vector<Line>{{"Race saved — 12 players", "success"}}));
    EXPECT_EQ(read_bytes(queue()), "[]");
}

TEST_F(FlushTest, ServerErrorHoldsBackTheItemsBehindIt) {
    IngestServer server({{200, R"({"entries_saved": 1})"}, {503, "busy", "text/plain"}});
    Outbox outbox(queue());
    outbox.enqueue("race", race_item("first")["payload"], log.sink());
    outbox.enqueue("royale", royale_item("second")["payload"], log.sink());
    outbox.enqueue("race", race_item("third")["payload"], log.sink());
    flush(outbox, server.url());

    EXPECT_EQ(log.lines(), (std::vector<Line>{
                               {"Sending 3 pending result(s)…", "info"},
                               {"Race saved — 1 players", "success"},
                               {"Royale ingest server error (503) — queued, will retry.", "error"},
                           }));
    EXPECT_EQ(server.requests().size(), 2u) << "the third is not tried";
    EXPECT_EQ(read_bytes(queue()), outbox_file_text({royale_item("second"), race_item("third")}));

    // The next flush starts again with the held-back item.
    log.clear();
    flush(outbox, server.url());
    EXPECT_EQ(log.lines().front(), (Line{"Sending 2 pending result(s)…", "info"}));
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests()[2].body, to_compact_text(royale_item("second")["payload"]));
}

TEST_F(FlushTest, RejectionDropsTheItemAndGoesOn) {
    IngestServer server({{409, "{}"}, {200, R"({"entries_saved": 2})"}});
    Outbox outbox(queue());
    outbox.enqueue("race", race_item("first")["payload"], log.sink());
    outbox.enqueue("royale", royale_item("second")["payload"], log.sink());
    flush(outbox, server.url());
    EXPECT_EQ(log.lines(),
              (std::vector<Line>{
                  {"Sending 2 pending result(s)…", "info"},
                  {"Race not saved — Twitch shows you offline. Results only save while you're "
                   "live.",
                   "error"},
                  {"Royale saved — 2 players", "success"},
              }));
    EXPECT_EQ(read_bytes(queue()), "[]");
}

TEST_F(FlushTest, UnreachableServerKeepsTheItemFirstAtEveryFlush) {
    const std::string address = refused_address();
    Outbox outbox(queue());
    outbox.enqueue("race", race_item("first")["payload"], log.sink());
    outbox.enqueue("race", race_item("second")["payload"], log.sink());
    const std::string before = read_bytes(queue());
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        log.clear();
        flush(outbox, address);
        EXPECT_EQ(log.lines(), (std::vector<Line>{
                                   {"Sending 2 pending result(s)…", "info"},
                                   {"Cannot reach server — result queued, will retry.", "error"},
                               }));
        EXPECT_EQ(read_bytes(queue()), before);
    }
}

// Two watchers of one process share the outbox; flushing at once, neither sends an item
// the other has sent.
TEST_F(FlushTest, TwoFlushesAtOnceSendEachItemOnce) {
    IngestServer server({{200, R"({"entries_saved": 1})"}}, std::chrono::milliseconds(20));
    auto outbox = Outbox::open(queue());
    for (int i = 0; i < 6; ++i) {
        outbox->enqueue("race", race_item("r" + std::to_string(i))["payload"], log.sink());
    }
    std::thread other([&] { flush(*Outbox::open(queue()), server.url()); });
    flush(*outbox, server.url());
    other.join();

    std::map<std::string, int> sent;
    for (const Request& request : server.requests()) ++sent[request.body];
    EXPECT_EQ(sent.size(), 6u);
    for (const auto& [body, count] : sent) EXPECT_EQ(count, 1) << body;
    EXPECT_EQ(read_bytes(queue()), "[]");
}

}  // namespace
}  // namespace velmora
