#include "program_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::test {

namespace {

// More than one poll with its pass, so no two results ever meet in one pass.
constexpr auto PLAY_GAP = 2500ms;

}  // namespace

void RealProgramUnderFaults::SetUp() {
    program.write_settings(server.url());
}

void RealProgramUnderFaults::TearDown() {
    if (program.running()) {
        EXPECT_EQ(program.close(30s), 0) << "the program did not close cleanly";
    }
    EXPECT_FALSE(program.ended_by_itself()) << "the program ended before the test closed it";
}

void RealProgramUnderFaults::set_rule(Rule new_rule) {
    const std::lock_guard lock(mutex);
    rule = std::move(new_rule);
}

Reply RealProgramUnderFaults::_decide(const Request& request) {
    Rule current;
    int attempt = -1;
    {
        const std::lock_guard lock(mutex);
        if (request.method == "POST" && request.target == "/ingest/ping" &&
            request.body.find("folder_exists") != std::string::npos) {
            ++heartbeats;
        }
        if (is_ingest(request) && request.target.starts_with("/ingest/")) {
            attempt = ingest_attempts++;
        }
        current = rule;
    }
    if (current) {
        if (std::optional<Reply> reply = current(request, attempt)) return *std::move(reply);
    }
    return is_ingest(request) ? accepted() : usual_answer(request);
}

void RealProgramUnderFaults::start_watching() {
    int before = 0;
    {
        const std::lock_guard lock(mutex);
        before = heartbeats;
    }
    program.start();
    const bool watching = wait_until(
        [&] {
            const std::lock_guard lock(mutex);
            return heartbeats > before;
        },
        60s);
    ASSERT_TRUE(watching) << "the watcher never sent its first heartbeat";
}

GameResult RealProgramUnderFaults::play() {
    const auto since = std::chrono::steady_clock::now() - _last_play;
    if (since < PLAY_GAP) std::this_thread::sleep_for(PLAY_GAP - since);
    GameResult result = game.play(_played++ % 2 == 0 ? "race" : "royale");
    _last_play = std::chrono::steady_clock::now();
    return result;
}

int RealProgramUnderFaults::attempts() const {
    const std::lock_guard lock(mutex);
    return ingest_attempts;
}

std::vector<Exchange> RealProgramUnderFaults::ingests() const {
    std::vector<Exchange> found;
    for (const Exchange& exchange : server.exchanges()) {
        if (is_ingest(exchange.request)) found.push_back(exchange);
    }
    std::sort(found.begin(), found.end(), [](const Exchange& a, const Exchange& b) {
        return a.request.arrived < b.request.arrived;
    });
    return found;
}

bool RealProgramUnderFaults::wait_accepted(std::size_t count,
                                           std::chrono::milliseconds limit) const {
    return wait_until([&] { return accepted_ids().size() >= count; }, limit);
}

std::string RealProgramUnderFaults::outbox_text() const {
    std::ifstream in(program.outbox_file(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> ids_of(const std::vector<GameResult>& results) {
    std::vector<std::string> ids;
    for (const GameResult& result : results) ids.push_back(result.snapshot_id);
    return ids;
}

int accepted_count(const std::vector<Exchange>& exchanges, const std::string& id) {
    int count = 0;
    for (const Exchange& exchange : exchanges) {
        count += is_ingest(exchange.request) && exchange.status == 200 && exchange.whole &&
                 posted_snapshot(exchange.request) == id;
    }
    return count;
}

}  // namespace velmora::test
