#pragma once

#include "service/http_client.hpp"
#include "settings/json_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The server calls, each with the time-out it is sent with.
enum class ServiceCall {
    config,
    active_season,
    companion_version,
    streamer_settings,
    chat_status,
    ping,
    ingest,
    obs_stats,
};

// Seconds that bound the connection attempt and each wait for answer data of that call.
int call_timeout_seconds(ServiceCall call);

// Every `server` below is the server address as configured; trailing "/" are removed here.

HttpResponse get_config(std::string_view server);             // GET /config, 5 s
HttpResponse get_active_season(std::string_view server);      // GET /admin/season/active, 5 s
HttpResponse get_companion_version(std::string_view server);  // GET /companion/version, 5 s
HttpResponse get_streamer_settings(std::string_view server, std::string_view login);  // 5 s
HttpResponse get_chat_status(std::string_view server,
                             std::string_view login);               // GET /ingest/ping/{login}, 5 s
HttpResponse post_ping(std::string_view server, const Json& body);  // POST /ingest/ping, 5 s
HttpResponse post_ingest(std::string_view server, std::string_view kind,
                         const Json& payload);  // 15 s
HttpResponse get_obs_stats(std::string_view server, std::string_view login,
                           std::int64_t now_seconds);  // 10 s

// The download page: server address (trailing "/" removed) + "/companion/download/exe".
std::string download_page_url(std::string_view server);

// The body as a JSON object when the request was answered and the body is one.
std::optional<Json> answer_object(const HttpResponse& response);

}  // namespace velmora
