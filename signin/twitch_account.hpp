#pragma once

#include <string>

namespace velmora {

// The signed-in Twitch account.
struct TwitchAccount {
    std::string login;
    std::string display_name;

    bool operator==(const TwitchAccount&) const = default;
};

}  // namespace velmora
