// Network faults against the real program: a server that flaps, breaks answers off, stalls,
// trickles, redirects, or answers with 50 MB. Whatever the server does, no result is lost,
// results arrive in the order the game wrote them, and the program keeps running.
// The program runs as a child process (on Windows too, under Wine in the cross-build).

#include "program_fixture.hpp"
#include "settings/json_text.hpp"

#include <algorithm>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>

namespace velmora::test {
namespace {

// What the server saw, one exchange a line, for a failure's message.
std::string described(const std::vector<Exchange>& exchanges) {
    std::ostringstream text;
    for (const Exchange& exchange : exchanges) {
        const auto since = exchange.request.arrived - exchanges.front().request.arrived;
        text << std::chrono::duration_cast<std::chrono::milliseconds>(since).count() << " ms "
             << exchange.request.method << " " << exchange.request.target;
        if (is_ingest(exchange.request)) text << " " << posted_snapshot(exchange.request);
        text << ": " << exchange.status << (exchange.whole ? " whole" : " broken off")
             << (exchange.client_left ? ", client left" : "") << "\n";
    }
    return text.str();
}

void expect_each_accepted_once(const std::vector<Exchange>& exchanges,
                               const std::vector<std::string>& ids) {
    for (const std::string& id : ids) EXPECT_EQ(accepted_count(exchanges, id), 1) << id;
}

// The outbox file text of results left waiting by an earlier run, as the program queues them.
std::string earlier_outbox_text(const std::vector<GameResult>& results) {
    Json items = Json::array();
    for (const GameResult& result : results) {
        Json payload = Json::object();
        payload["streamer_username"] = "ann";
        payload["csv_content"] = result.result_text;
        payload["summary_csv_content"] = result.summary_text;
        if (result.kind == "race") payload["map_csv_content"] = "";
        Json item = Json::object();
        item["kind"] = result.kind;
        item["payload"] = payload;
        items.push_back(item);
    }
    return to_compact_text(items);
}

TEST_F(RealProgramUnderFaults, ServerFlappingForTwoMinutesLosesNothingAndKeepsOrder) {
    start_watching();
    const auto flapping_ends = Clock::now() + 120s;
    std::thread flapper([&] {
        std::mt19937 dice(13);
        while (Clock::now() < flapping_ends) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 5000)(dice)));
            server.set_up(!server.up());
        }
        server.set_up(true);
    });
    std::vector<std::string> written;
    while (Clock::now() < flapping_ends) {
        written.push_back(play().snapshot_id);
        std::this_thread::sleep_for(1500ms);
    }
    flapper.join();

    // Once the server stays up, the next periodic flush (20 s apart) takes the rest.
    EXPECT_TRUE(wait_accepted(written.size(), 60s));
    EXPECT_EQ(accepted_ids(), written);
    expect_each_accepted_once(server.exchanges(), written);
    EXPECT_TRUE(wait_until([&] { return outbox_text() == "[]"; }, 10s)) << outbox_text();
}

// Each new result makes the program flush at once, and the first result stays first: so
// every break is met by the first result, until an answer arrives whole.
TEST_F(RealProgramUnderFaults, AnswersBrokenOffMidwayAreRetriedUntilOneArrivesWhole) {
    const std::size_t answer_size = answer_text(accepted()).size();
    const auto cut = [](std::size_t bytes, bool reset) {
        Reply reply = accepted();
        reply.cut_after = bytes;
        reply.reset = reset;
        return reply;
    };
    struct Break {
        const char* name;
        Reply reply;
    };
    const std::vector<Break> breaks = {
        {"reset before the first byte", cut(0, true)},
        {"reset after the status line", cut(std::string("HTTP/1.1 200 OK\r\n").size(), true)},
        {"reset inside a 200 answer's body", cut(answer_size - 5, true)},
        {"closed inside a 200 answer's body", cut(answer_size - 5, false)},
        {"closed without a byte of answer", Reply::none()},
    };
    set_rule([breaks](const Request&, int attempt) -> std::optional<Reply> {
        if (attempt < 0 || attempt >= static_cast<int>(breaks.size())) return std::nullopt;
        return breaks[static_cast<std::size_t>(attempt)].reply;
    });
    start_watching();

    const int break_count = static_cast<int>(breaks.size());
    std::vector<std::string> written;
    while (attempts() <= break_count && written.size() < 3 * breaks.size()) {
        written.push_back(play().snapshot_id);
        const int before = attempts();
        wait_until([&] { return attempts() > before; }, 6s);
    }
    ASSERT_TRUE(wait_accepted(written.size(), 40s))
        << attempts() << " attempts for " << written.size() << " results:\n"
        << described(server.exchanges());

    const std::vector<Exchange> tried = ingests();
    ASSERT_GT(tried.size(), breaks.size());
    for (std::size_t i = 0; i <= breaks.size(); ++i) {
        const std::string what = i < breaks.size() ? breaks[i].name : "the whole answer";
        EXPECT_EQ(posted_snapshot(tried[i].request), written.front()) << what;
    }
    EXPECT_EQ(accepted_ids(), written);
    expect_each_accepted_once(server.exchanges(), written);
}

TEST_F(RealProgramUnderFaults, AStalledAnswerIsGivenUpAndTheResultSentAgain) {
    set_rule([](const Request&, int attempt) -> std::optional<Reply> {
        if (attempt != 0) return std::nullopt;
        Reply reply = accepted();
        reply.stall = 20s;
        return reply;
    });
    start_watching();

    const GameResult first = play();
    ASSERT_TRUE(wait_until([&] { return !ingests().empty(); }, 60s));
    // The 15-s wait for data starts to count only once libcurl's speed window has
    // forgotten the upload, so the program gives up at about 20 s: the stall's end and its
    // give-up race, and either way the result must arrive, in order.
    const Exchange stalled = ingests().front();
    EXPECT_LT(stalled.ended - stalled.request.arrived, 25s);

    const GameResult second = play();
    EXPECT_TRUE(wait_accepted(2, 40s));
    EXPECT_EQ(accepted_ids(), ids_of({first, second}));
}

// Data every second never lets the wait for data time out; the whole answer is still
// bounded, so such a server cannot hold the watcher (and every later result) forever.
TEST_F(RealProgramUnderFaults, AnAnswerTricklingOneByteASecondIsGivenUpAndTheResultSentAgain) {
    set_rule([](const Request&, int attempt) -> std::optional<Reply> {
        if (attempt != 0) return std::nullopt;
        Reply reply = accepted();
        reply.body = R"({"entries_saved": 3, "padding": ")" + std::string(100000, 'x') + "\"}";
        reply.byte_gap = 1s;
        return reply;
    });
    start_watching();

    const GameResult first = play();
    ASSERT_TRUE(wait_until([&] { return !ingests().empty(); }, 90s))
        << "the program is still reading an answer that comes one byte a second";
    const Exchange trickled = ingests().front();
    EXPECT_TRUE(trickled.client_left);
    EXPECT_FALSE(trickled.whole);

    const GameResult second = play();
    EXPECT_TRUE(wait_accepted(2, 40s));
    EXPECT_EQ(accepted_ids(), ids_of({first, second}));
}

TEST_F(RealProgramUnderFaults, RedirectsAreFollowedWithTheResultIntactAndALoopIsGivenUp) {
    ScriptedServer elsewhere([](const Request& request) {
        return is_ingest(request) ? accepted() : usual_answer(request);
    });
    // One step per attempt: the status and where it sends the result ("" for the loop).
    struct Step {
        const char* name;
        int status;
        std::string to;
    };
    const std::string here = server.url();
    const std::vector<Step> steps = {
        {"301 on the same server", 301, here + "/moved"},
        {"302 on the same server", 302, here + "/moved"},
        {"307 to another server", 307, elsewhere.url()},
        {"308 to another server", 308, elsewhere.url()},
        {"a redirect loop", 307, ""},
    };
    set_rule([steps, here](const Request& request, int attempt) -> std::optional<Reply> {
        if (request.target == "/loop") return Reply::redirect(307, here + "/loop");
        if (attempt < 0 || attempt >= static_cast<int>(steps.size())) return std::nullopt;
        const Step& step = steps[static_cast<std::size_t>(attempt)];
        return Reply::redirect(step.status,
                               step.to.empty() ? here + "/loop" : step.to + request.target);
    });
    start_watching();

    std::vector<GameResult> written;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        written.push_back(play());
        const int before = attempts();
        EXPECT_TRUE(wait_until([&] { return attempts() > before; }, 10s));
    }
    written.push_back(play());  // its flush sends the looped result again first
    const auto everything = [&] {
        std::vector<Exchange> all = server.exchanges();
        for (const Exchange& exchange : elsewhere.exchanges()) all.push_back(exchange);
        return all;
    };
    ASSERT_TRUE(
        wait_until([&] { return accepted_in_order(everything()).size() == written.size(); }, 40s));

    const std::vector<Exchange> all = everything();
    EXPECT_EQ(accepted_in_order(all), ids_of(written));
    for (const GameResult& result : written) {
        SCOPED_TRACE(result.snapshot_id);
        bool intact = false;
        for (const Exchange& exchange : all) {
            intact |= exchange.status == 200 && exchange.whole && is_ingest(exchange.request) &&
                      carries(exchange.request, result);
        }
        EXPECT_TRUE(intact) << "no whole POST of exactly what the game wrote";
    }
    const auto loop_hops = std::count_if(all.begin(), all.end(), [](const Exchange& exchange) {
        return exchange.request.target == "/loop";
    });
    EXPECT_GE(loop_hops, 5) << "the loop was not followed";
    EXPECT_LE(loop_hops, 50) << "the loop was followed without end";
}

// The program keeps only the start of an answer that large: its 200 and headers are the
// success, so it goes on with the next result and never sends this one again.
TEST_F(RealProgramUnderFaults, AFiftyMegabyteAnswerIsTakenInStride) {
    const std::string big =
        R"({"entries_saved": 3, "padding": ")" + std::string(50u << 20, 'x') + "\"}";
    set_rule([big](const Request&, int attempt) -> std::optional<Reply> {
        if (attempt != 0) return std::nullopt;
        return Reply::json(200, big);
    });
    start_watching();

    const GameResult first = play();
    // Exchanges are recorded when they end, so this one's answer is over.
    ASSERT_TRUE(wait_until([&] { return !ingests().empty(); }, 60s));
    const GameResult second = play();
    EXPECT_TRUE(wait_accepted(1, 40s));
    const std::vector<Exchange> sent = ingests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(posted_snapshot(sent[0].request), first.snapshot_id);
    EXPECT_EQ(sent[0].status, 200);
    EXPECT_EQ(accepted_ids(), ids_of({second}));
    EXPECT_TRUE(program.running());
}

// Results left from an earlier run, a server that takes 5 s to accept each one, and the game
// finishing a result every 2.5 s while they drain: each file the game overwrites must still
// be seen, so every result arrives once, the earlier ones first.
TEST_F(RealProgramUnderFaults, ResultsFinishedWhileASlowServerDrainsABacklogAllArriveOnce) {
    std::vector<GameResult> earlier;
    for (int i = 0; i < 4; ++i) earlier.push_back(play());
    std::ofstream(program.outbox_file(), std::ios::binary) << earlier_outbox_text(earlier);
    set_rule([](const Request& request, int) -> std::optional<Reply> {
        if (!is_ingest(request)) return std::nullopt;
        Reply reply = accepted();
        reply.stall = 5s;
        return reply;
    });
    start_watching();

    std::vector<GameResult> during;
    for (int i = 0; i < 4; ++i) during.push_back(play());
    ASSERT_LT(accepted_ids().size(), earlier.size())
        << "the backlog drained too soon to show anything";

    std::vector<GameResult> everything = earlier;
    everything.insert(everything.end(), during.begin(), during.end());
    EXPECT_TRUE(wait_accepted(everything.size(), 90s)) << described(server.exchanges());
    EXPECT_EQ(accepted_ids(), ids_of(everything)) << described(server.exchanges());
    expect_each_accepted_once(server.exchanges(), ids_of(everything));
    EXPECT_TRUE(wait_until([&] { return outbox_text() == "[]"; }, 10s)) << outbox_text();
}

// As root, permissions stop nothing: a folder where a file belongs makes the outbox files
// unusable instead. Results are then delivered from memory.
struct UnusableOutboxCase {
    const char* name;
    const char* folder_in_place_of;  // "outbox.json" or "outbox.tmp"
    bool earlier_results;            // outbox.json already holds two results
};

// Named in test listings by its row, not by its bytes.
void PrintTo(const UnusableOutboxCase& c, std::ostream* out) {
    *out << c.name;
}

class UnusableOutboxFile : public RealProgramUnderFaults,
                           public ::testing::WithParamInterface<UnusableOutboxCase> {};

TEST_P(UnusableOutboxFile, ResultsAreDeliveredFromMemoryAndTheFolderIsLeftAlone) {
    const UnusableOutboxCase& c = GetParam();
    std::vector<GameResult> written;
    std::string earlier_text;
    if (c.earlier_results) {
        for (int i = 0; i < 2; ++i) written.push_back(play());
        earlier_text = earlier_outbox_text(written);
        std::ofstream(program.outbox_file(), std::ios::binary) << earlier_text;
    }
    const auto blocker = program.settings_folder() / c.folder_in_place_of / "inside.txt";
    std::filesystem::create_directories(blocker.parent_path());
    std::ofstream(blocker, std::ios::binary) << "keep me";

    start_watching();
    written.push_back(play());
    written.push_back(play());
    EXPECT_TRUE(wait_accepted(written.size(), 40s));
    EXPECT_EQ(accepted_ids(), ids_of(written));

    std::ifstream kept(blocker, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    if (c.earlier_results) {
        EXPECT_EQ(outbox_text(), earlier_text) << "no save can succeed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    RealProgram, UnusableOutboxFile,
    ::testing::Values(UnusableOutboxCase{"OutboxJsonIsAFolder", "outbox.json", false},
                      UnusableOutboxCase{"OutboxTmpIsAFolder", "outbox.tmp", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
