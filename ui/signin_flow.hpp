#pragma once

#include "signin/twitch_account.hpp"
#include "signin/twitch_login.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velmora {

// The Twitch sign-in as the window uses it, run on a worker thread; tests hand in a double.
class SignInFlow {
public:
    virtual ~SignInFlow() = default;
    // Empty text on any failure.
    virtual std::string fetch_client_id(const std::string& server) = 0;
    // Holds the calling thread until the sign-in ends; nothing on any failure or cancel.
    virtual std::optional<TwitchAccount> login(const std::string& client_id,
                                               const OpenBrowser& open_browser) = 0;
    // From any thread, when the window goes: ends a waiting login() soon, and any later one
    // at once.
    virtual void cancel() = 0;
};

// The real sign-in against the server and Twitch.
std::shared_ptr<SignInFlow> make_twitch_sign_in();

}  // namespace velmora
