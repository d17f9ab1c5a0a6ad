#pragma once

#include "signin/twitch_account.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr int HELIX_TIMEOUT_SECONDS = 10;

// GET {helix_base}/helix/users for the token's own account; nothing on any failure.
std::optional<TwitchAccount> lookup_twitch_account(std::string_view helix_base,
                                                   const std::string& client_id,
                                                   const std::string& token);

}  // namespace velmora
