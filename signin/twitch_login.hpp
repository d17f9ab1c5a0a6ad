#pragma once

#include "signin/sign_in_cancel.hpp"
#include "signin/twitch_account.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr int OAUTH_PORT = 17243;
inline constexpr std::string_view TWITCH_AUTHORIZE_BASE = "https://id.twitch.tv";
inline constexpr std::string_view TWITCH_HELIX_BASE = "https://api.twitch.tv";
// How long a sign-in waits for the browser to come back.
inline constexpr std::chrono::milliseconds SIGN_IN_WAIT_BOUND = std::chrono::seconds(120);

// Opens the address in the user's web browser; false when that failed.
using OpenBrowser = std::function<bool(const std::string& url)>;

// The program uses the defaults; other values exist for tests only.
struct SignInOptions {
    std::string authorize_base = std::string(TWITCH_AUTHORIZE_BASE);
    std::string helix_base = std::string(TWITCH_HELIX_BASE);
    int port = OAUTH_PORT;  // 0: any free port
    std::chrono::milliseconds wait_bound = SIGN_IN_WAIT_BOUND;
    std::shared_ptr<SignInCancel> cancel;  // optional; cancel() from any thread
};

// Signs in through the browser (OAuth2 implicit grant answered on a loopback listener) and
// looks the account up on Helix. Holds the calling thread until the browser came back, the
// wait bound passed or the sign-in was cancelled, plus the lookup (at most 10 s). Nothing
// on any failure, refusal, time-out or cancel. Never throws.
std::optional<TwitchAccount> twitch_login(const std::string& client_id,
                                          const OpenBrowser& open_browser,
                                          const SignInOptions& options = {});

}  // namespace velmora
