#include "signin/oauth_handler.hpp"

#include "signin/form_encoding.hpp"

#include <utility>

namespace velmora {
namespace {

void answer_page(httplib::Response& response, std::string_view body) {
    response.status = 200;
    // The addresses of both pages carry the token: keep them out of caches and referrers.
    response.set_header("Cache-Control", "no-store");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_content(std::string(body), "text/html; charset=utf-8");
}

}  // namespace

OAuthHandler::OAuthHandler(std::string state) : _state(std::move(state)) {}

void OAuthHandler::do_GET(const httplib::Request& request, httplib::Response& response) {
    const std::string_view target = request.target;  // the path with its query
    const std::size_t mark = target.find('?');
    const FormMembers query = parse_form_query(
        mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1));

    if (target.starts_with("/callback")) {
        // Twitch reports a refusal in the query of the redirect, not in its fragment. The
        // listener closes at once, so the browser gets the final page rather than a script
        // whose next request would find nobody listening.
        if (first_value(query, "error") && _state_matches(first_value(query, "state"))) {
            answer_page(response, TOKEN_PAGE);
            _finish(std::nullopt);
        } else {
            answer_page(response, CALLBACK_PAGE);
        }
    } else if (target.starts_with("/token")) {
        answer_page(response, TOKEN_PAGE);
        if (_state_matches(first_value(query, "state"))) {
            const std::string* access_token = first_value(query, "access_token");
            _finish(access_token && !access_token->empty()
                        ? std::optional<std::string>(*access_token)
                        : std::nullopt);
        }
    } else {
        response.status = 404;
    }
}

std::optional<std::string> OAuthHandler::wait(std::chrono::steady_clock::time_point deadline,
                                              const std::function<bool()>& stopped) {
    std::unique_lock lock(_mutex);
    _changed.wait_until(lock, deadline, [&] { return _finished || stopped(); });
    if (!_finished) return std::nullopt;
    return token;
}

void OAuthHandler::wake() {
    { const std::lock_guard lock(_mutex); }
    _changed.notify_all();
}

bool OAuthHandler::_state_matches(const std::string* state) const {
    return state && *state == _state;
}

void OAuthHandler::_finish(std::optional<std::string> received) {
    {
        const std::lock_guard lock(_mutex);
        if (_finished) return;  // the first deciding request counts
        _finished = true;
        token = std::move(received);
    }
    _changed.notify_all();
}

}  // namespace velmora
