#include "signin/twitch_login.hpp"

#include "signin/authorization.hpp"
#include "signin/helix_users.hpp"
#include "signin/oauth_handler.hpp"
#include "signin/oauth_listener.hpp"

#include <algorithm>

namespace velmora {
namespace {

// The client id travels in a request header to Twitch; a line break would add headers.
bool has_control_characters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

bool open_in_browser(const OpenBrowser& open_browser, const std::string& url) {
    if (!open_browser) return false;
    try {
        return open_browser(url);
    } catch (...) {
        return false;
    }
}

// The token of the browser's answer, or nothing when it brought none, the bound passed or
// the sign-in was cancelled. The listener is closed again when this returns.
std::optional<std::string> receive_token(const std::string& client_id,
                                         const OpenBrowser& open_browser,
                                         const SignInOptions& options) {
    const std::optional<std::string> state = new_sign_in_state();
    if (!state) return std::nullopt;
    SignInCancel* const cancel = options.cancel.get();
    const auto cancelled = [cancel] { return cancel && cancel->cancelled(); };

    OAuthHandler handler(*state);
    const OAuthListener listener(handler, options.port);
    // A port taken by someone else must never see the browser's answer.
    if (!listener.listening()) return std::nullopt;

    const CancelWatch watch(cancel, [&handler] { handler.wake(); });
    if (cancelled()) return std::nullopt;
    const std::string url = authorization_url(options.authorize_base, client_id,
                                              redirect_address(listener.port()), *state);
    if (!open_in_browser(open_browser, url)) return std::nullopt;
    return handler.wait(std::chrono::steady_clock::now() + options.wait_bound, cancelled);
}

}  // namespace

std::optional<TwitchAccount> twitch_login(const std::string& client_id,
                                          const OpenBrowser& open_browser,
                                          const SignInOptions& options) {
    try {
        if (client_id.empty() || has_control_characters(client_id)) return std::nullopt;
        if (options.cancel && options.cancel->cancelled()) return std::nullopt;
        const std::optional<std::string> token = receive_token(client_id, open_browser, options);
        if (!token) return std::nullopt;
        if (options.cancel && options.cancel->cancelled()) return std::nullopt;
        return lookup_twitch_account(options.helix_base, client_id, *token);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velmora
