#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The Twitch client id from the server's GET /config (5 s), whatever the answer's status;
// the empty text on any failure or when the member is absent, null or not text.
std::string fetch_client_id(std::string_view server);

}  // namespace velmora
