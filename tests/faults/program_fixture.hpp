#pragma once

#include "support/fake_game.hpp"
#include "support/league_replies.hpp"
#include "support/real_program.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

using namespace std::chrono_literals;

// The real program, signed in and watching a save folder, against a server whose answers
// a test scripts, and a fake game. The program runs at its own timings: a poll every 2 s,
// a flush in every pass that queued a result (so each new result brings a delivery
// attempt at once) and otherwise every 20 s.
class RealProgramUnderFaults : public ::testing::Test {
protected:
    // A scripted answer for a request, or nothing for the healthy server's answer.
    // `attempt` counts the POSTs to /ingest/… before this one (-1 for any other request).
    // The program may still call while the test's locals are gone: capture by value.
    using Rule = std::function<std::optional<Reply>(const Request&, int attempt)>;

    void SetUp() override;
    void TearDown() override;

    void set_rule(Rule rule);
    // Starts the program and waits until the watcher of this start has taken its snapshot.
    void start_watching();
    // A result and its final summary, kinds taking turns, at most one per poll.
    GameResult play();

    std::vector<Exchange> ingests() const;  // every result request, in order of arrival
    std::vector<std::string> accepted_ids() const { return accepted_in_order(server.exchanges()); }
    bool wait_accepted(std::size_t count, std::chrono::milliseconds limit) const;
    std::string outbox_text() const;
    int attempts() const;  // POSTs to /ingest/… so far

    TempDir root;
    mutable std::mutex mutex;
    Rule rule;
    int heartbeats = 0;
    int ingest_attempts = 0;
    ScriptedServer server{[this](const Request& request) { return _decide(request); }};
    RealProgram program{root.path(), VELMORA_COMPANION_EXE, VELMORA_COMPANION_ICON};
    FakeGame game{program.saves(), "f"};

private:
    Reply _decide(const Request& request);

    int _played = 0;
    std::chrono::steady_clock::time_point _last_play{};
};

std::vector<std::string> ids_of(const std::vector<GameResult>& results);

// How many whole 200 answers the result with this id had.
int accepted_count(const std::vector<Exchange>& exchanges, const std::string& id);

}  // namespace velmora::test
