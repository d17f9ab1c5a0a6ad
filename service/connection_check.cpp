#include "service/connection_check.hpp"

#include "service/http_client.hpp"
#include "service/platform.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace velmora {
namespace {

CheckStep named(std::string name) {
    CheckStep step;
    step.name = std::move(name);
    return step;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", seconds * 1000.0);
    return text;
}

// The subject of the first certificate in the chain the server sent, when libcurl gives it.
std::string certificate_subject(CURL* handle) {
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
        info->num_of_certs < 1) {
        return {};
    }
    for (curl_slist* field = info->certinfo[0]; field != nullptr; field = field->next) {
        const std::string_view line = field->data;
        if (line.rfind("Subject:", 0) == 0) {
            std::string_view value = line.substr(8);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
    }
    return {};
}

double info_seconds(CURL* handle, CURLINFO what) {
    double value = 0;
    curl_easy_getinfo(handle, what, &value);
    return value;
}

bool failed_in_resolution(CURLcode code) {
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
}

bool failed_in_tls(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Name resolution, connection and handshake, on a connection of their own that sends nothing.
void check_transport(const std::string& base, const ConnectionCheckOptions& options,
                     ConnectionReport& report) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const bool https = base.rfind("https://", 0) == 0;
    CheckStep resolve = named("name resolution");
    CheckStep connect = named("TCP connection");
    CheckStep handshake = named("TLS handshake");

    const Handle handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
        resolve.detail = "could not start the check";
        report.steps.push_back(resolve);
        return;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, base.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.timeout_seconds));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(options.timeout_seconds * 2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    if (options.ca_file.empty()) {
        use_system_certificate_store(h);
    } else {
        curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    }

    const CURLcode code = curl_easy_perform(h);
    const std::string error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    const double resolved_at = info_seconds(h, CURLINFO_NAMELOOKUP_TIME);
    const double connected_at = info_seconds(h, CURLINFO_CONNECT_TIME);
    const double secured_at = info_seconds(h, CURLINFO_APPCONNECT_TIME);
    char* ip = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);

    resolve.seconds = resolved_at;
    if (failed_in_resolution(code)) {
        resolve.detail = error;
        report.steps.push_back(resolve);
        return;
    }
    resolve.ok = true;
    resolve.detail = ip != nullptr && *ip != '\0' ? ip : "resolved";
    report.steps.push_back(resolve);

    const bool connected = code == CURLE_OK || (https && failed_in_tls(code));
    connect.seconds = connected ? connected_at - resolved_at : 0;
    connect.ok = connected;
    connect.detail = connected ? "connected" : error;
    report.steps.push_back(connect);
    if (!https) return;
    if (!connected) {
        handshake.skipped = true;
        handshake.detail = "not tried";
    } else if (code != CURLE_OK) {
        handshake.detail = error;
    } else {
        handshake.ok = true;
        handshake.seconds = secured_at - connected_at;
        const std::string subject = certificate_subject(h);
        handshake.detail =
            subject.empty() ? "certificate accepted" : "certificate subject: " + subject;
    }
    report.steps.push_back(handshake);
}

void check_get(const std::string& base, const std::string& path,
               const ConnectionCheckOptions& options, ConnectionReport& report) {
    CheckStep step = named("GET " + path.substr(0, path.find('?')));
    HttpRequest request;
    request.url = base + path;
    request.timeout_seconds = options.timeout_seconds;
    request.ca_file = options.ca_file;
    const auto started = std::chrono::steady_clock::now();
    const HttpResponse response = http_send(request);
    step.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!response.answered()) {
        step.detail = response.error;
    } else {
        step.ok = response.status < 400;
        step.detail = "HTTP " + std::to_string(response.status);
    }
    report.steps.push_back(std::move(step));
}

}  // namespace

ConnectionReport check_connection(std::string_view server, std::string_view login,
                                  const ConnectionCheckOptions& options) {
    ConnectionReport report;
    report.server = std::string(server);
    try {
        const std::string base = strip_trailing_slashes(server);
        check_transport(base, options, report);
        const bool reached = !report.steps.empty() && report.steps.back().ok;
        const std::string user = encode_path_segment(login);
        const struct {
            std::string path;
            bool needs_login;
        } calls[] = {
            {"/config", false},
            {"/admin/season/active", false},
            {"/companion/version", false},
            {"/streamer/settings/" + user, true},
            {"/ingest/ping/" + user, true},
            {"/leaderboard/streamers/" + user +
                 "/obs-stats?_t=" + std::to_string(static_cast<long long>(std::time(nullptr))),
             true},
        };
        for (const auto& call : calls) {
            const std::string name = "GET " + call.path.substr(0, call.path.find('?'));
            if (call.needs_login && login.empty()) {
                report.steps.push_back({name, false, true, "nobody is signed in", 0});
            } else if (!reached) {
                report.steps.push_back({name, false, true, "server not reached", 0});
            } else {
                check_get(base, call.path, options, report);
            }
        }
    } catch (...) {
        report.steps.push_back({"self-test", false, false, "the check itself failed", 0});
    }
    return report;
}

std::string ConnectionReport::summary() const {
    int passed = 0;
    int tried = 0;
    std::string failures;
    for (const CheckStep& step : steps) {
        if (step.skipped) continue;
        ++tried;
        if (step.ok) {
            ++passed;
            continue;
        }
        failures += (failures.empty() ? "" : ", ") + step.name + " (" + step.detail + ")";
    }
    std::string out = "Connection self-test: " + std::to_string(passed) + " of " +
                      std::to_string(tried) + " checks passed";
    if (!failures.empty()) out += "; failed: " + failures;
    return out;
}

std::string ConnectionReport::text() const {
    std::string out = "Server: " + server + "\n";
    for (const CheckStep& step : steps) {
        out += step.skipped ? "skip " : step.ok ? "ok   " : "FAIL ";
        out += step.name + ": " + step.detail;
        if (!step.skipped) out += " (" + seconds_text(step.seconds) + ")";
        out += "\n";
    }
    return out;
}

}  // namespace velmora
