#include "service/endpoints.hpp"

#include <exception>
#include <string>

namespace velmora {
namespace {

constexpr int STATUS_TIMEOUT = 5;
constexpr int STATS_TIMEOUT = 10;
constexpr int INGEST_TIMEOUT = 15;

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

HttpResponse get_config(std::string_view server) {
    return http_get(endpoint(server, "/config"), STATUS_TIMEOUT);
}

HttpResponse get_active_season(std::string_view server) {
    return http_get(endpoint(server, "/admin/season/active"), STATUS_TIMEOUT);
}

HttpResponse get_companion_version(std::string_view server) {
    return http_get(endpoint(server, "/companion/version"), STATUS_TIMEOUT);
}

HttpResponse get_streamer_settings(std::string_view server, std::string_view login) {
    return http_get(with_login(server, "/streamer/settings/", login), STATUS_TIMEOUT);
}

HttpResponse get_chat_status(std::string_view server, std::string_view login) {
    return http_get(with_login(server, "/ingest/ping/", login), STATUS_TIMEOUT);
}

HttpResponse post_ping(std::string_view server, const Json& body) {
    return post_json(endpoint(server, "/ingest/ping"), body, STATUS_TIMEOUT);
}

HttpResponse post_ingest(std::string_view server, std::string_view kind, const Json& payload) {
    const std::string_view path = kind == "race" ? "/ingest/race" : "/ingest/royale";
    return post_json(endpoint(server, path), payload, INGEST_TIMEOUT);
}

HttpResponse get_obs_stats(std::string_view server, std::string_view login,
                           std::int64_t now_seconds) {
    const std::string url = with_login(server, "/leaderboard/streamers/", login,
                                       "/obs-stats?_t=" + std::to_string(now_seconds));
    return http_get(url, STATS_TIMEOUT);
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
