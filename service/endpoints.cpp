#include "service/endpoints.hpp"

#include <exception>
#include <string>

namespace velmora {
namespace {

std::string endpoint(std::string_view server, std::string_view path) {
    return strip_trailing_slashes(server) + std::string(path);
}

// The login always travels as one encoded segment, so no character in it can pick the path.
std::string with_login(std::string_view server, std::string_view prefix, std::string_view login,
                       std::string_view suffix = {}) {
    return endpoint(server, prefix) + encode_path_segment(login) + std::string(suffix);
}

// Posts the body in the compact text form; nothing escapes to the caller.
HttpResponse post_json(const std::string& url, const Json& body, int timeout_seconds) {
    try {
        return http_post_json(url, to_compact_text(body), timeout_seconds);
    } catch (const std::exception& error) {
        HttpResponse response;
        response.failure = HttpFailure::other;
        response.error = error.what();
        return response;
    }
}

}  // namespace

int call_timeout_seconds(ServiceCall call) {
    switch (call) {
        case ServiceCall::ingest:
            return 15;
        case ServiceCall::obs_stats:
            return 10;
        case ServiceCall::config:
        case ServiceCall::active_season:
        case ServiceCall::companion_version:
        case ServiceCall::streamer_settings:
        case ServiceCall::chat_status:
        case ServiceCall::ping:
            break;
    }
    return 5;
}

HttpResponse get_config(std::string_view server) {
    return http_get(endpoint(server, "/config"), call_timeout_seconds(ServiceCall::config));
}

HttpResponse get_active_season(std::string_view server) {
    return http_get(endpoint(server, "/admin/season/active"),
                    call_timeout_seconds(ServiceCall::active_season));
}

HttpResponse get_companion_version(std::string_view server) {
    return http_get(endpoint(server, "/companion/version"),
                    call_timeout_seconds(ServiceCall::companion_version));
}

HttpResponse get_streamer_settings(std::string_view server, std::string_view login) {
    return http_get(with_login(server, "/streamer/settings/", login),
                    call_timeout_seconds(ServiceCall::streamer_settings));
}

HttpResponse get_chat_status(std::string_view server, std::string_view login) {
    return http_get(with_login(server, "/ingest/ping/", login),
                    call_timeout_seconds(ServiceCall::chat_status));
}

HttpResponse post_ping(std::string_view server, const Json& body) {
    return post_json(endpoint(server, "/ingest/ping"), body,
                     call_timeout_seconds(ServiceCall::ping));
}

HttpResponse post_ingest(std::string_view server, std::string_view kind, const Json& payload) {
    const std::string_view path = kind == "race" ? "/ingest/race" : "/ingest/royale";
    return post_json(endpoint(server, path), payload, call_timeout_seconds(ServiceCall::ingest));
}

HttpResponse get_obs_stats(std::string_view server, std::string_view login,
                           std::int64_t now_seconds) {
    const std::string url = with_login(server, "/leaderboard/streamers/", login,
                                       "/obs-stats?_t=" + std::to_string(now_seconds));
    return http_get(url, call_timeout_seconds(ServiceCall::obs_stats));
}

std::string download_page_url(std::string_view server) {
    return endpoint(server, "/companion/download/exe");
}

std::optional<Json> answer_object(const HttpResponse& response) {
    if (!response.answered()) return std::nullopt;
    std::optional<Json> parsed = parse_json(response.body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

}  // namespace velmora
