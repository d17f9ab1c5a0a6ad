#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// "http://localhost:{port}/callback", sent to Twitch exactly so.
std::string redirect_address(int port);

// {authorize_base}/oauth2/authorize?client_id=…&redirect_uri=…&response_type=token&scope=&state=…
std::string authorization_url(std::string_view authorize_base, std::string_view client_id,
                              std::string_view redirect, std::string_view state);

// A fresh 256-bit value from the system's secure random source as 64 lower-case hex
// digits; nothing when that source fails.
std::optional<std::string> new_sign_in_state();

}  // namespace velmora
