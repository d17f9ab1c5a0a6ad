#pragma once

#include "settings/json_text.hpp"
#include "support/fake_game.hpp"
#include "support/scripted_server.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::test {

// A POST of a result to /ingest/race or /ingest/royale, wherever a redirect sent it.
bool is_ingest(const Request& request);

// What a healthy league server answers to everything but the result ingest.
Reply usual_answer(const Request& request);

// The answer of a healthy server to a result.
Reply accepted();

// The snapshot id of the result in an ingest body ("" when there is none).
std::string posted_snapshot(const Request& request);

// Whether an ingest body carries exactly what the game wrote, for the signed-in "ann".
bool carries(const Request& request, const GameResult& result);

// The snapshot ids in an outbox file's text; nothing when it is not an outbox.
std::optional<std::set<std::string>> outbox_snapshots(const std::string& text);

// Snapshot ids whose result got a whole 200 answer, each once, in the order first accepted.
std::vector<std::string> accepted_in_order(const std::vector<Exchange>& exchanges);

}  // namespace velmora::test
