#pragma once

#include "service/http_client.hpp"
#include "settings/json_text.hpp"

#include <optional>
#include <string>

namespace velmora {

// What the window's server checks make of an answer. The HTTP status is never looked at:
// any answer whose body is a JSON object counts.

// False for false, null, zero, empty text, an empty array and an empty object.
bool json_truth(const Json& value);

// Text members as they are, any other value in its compact JSON form.
std::string json_display_text(const Json& value);

// The status text after a season check: the season's name or "No active season"; nothing
// when the check failed (no answer, no JSON object, a season without a name).
std::optional<std::string> season_label(const HttpResponse& answer);

// Whether the server's chat listener runs; every failure counts as not running.
bool chat_active(const HttpResponse& answer);

// Whether the broadcaster account is linked; nothing when the check failed.
std::optional<bool> token_linked(const HttpResponse& answer);

// The offered version to announce: nothing when the check failed, when the server offers
// none, or when it offers exactly `current`.
std::optional<std::string> offered_update(const HttpResponse& answer, std::string_view current);

}  // namespace velmora
