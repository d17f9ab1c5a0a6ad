#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

enum class HttpFailure {
    none,            // an answer arrived (any status)
    cannot_connect,  // refused, name not resolved, TLS failure, connection lost, connect time-out
    timed_out,       // the connection stood but the request or its answer ran out of time
    other,           // anything else (bad address, unsupported scheme, ...)
};

struct HttpResponse {
    HttpFailure failure = HttpFailure::other;
    std::string error;  // libcurl's own description when failure != none
    long status = 0;
    std::string body;  // at most the first MiB: a larger answer ends there, still answered

    bool answered() const { return failure == HttpFailure::none; }
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    HttpHeaders headers;
    std::string body;  // POST only; sent as given
    std::string content_type = "application/json";
    // Bounds the connection attempt and each wait for data; the answer gets three of them, and
    // the whole request five plus its body at 4 KB/s. While sending, each wait must see the
    // server take 4 KB a second of the body.
    int timeout_seconds = 5;
    // Trust only the certificates in this PEM file instead of the system's store; empty keeps
    // the system's. Certificates are checked either way. Meant for test servers.
    std::string ca_file;
};

// Blocking request on the calling thread; safe from any thread. Only http and https,
// also after a redirect. Never throws.
HttpResponse http_send(const HttpRequest& request);

HttpResponse http_get(const std::string& url, int timeout_seconds, const HttpHeaders& headers = {});
HttpResponse http_post_json(const std::string& url, std::string body, int timeout_seconds);

// The server address with every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view url);

// Percent-encodes text as one path segment (RFC 3986 unreserved characters kept).
std::string encode_path_segment(std::string_view text);

}  // namespace velmora
