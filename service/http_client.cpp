#include "service/http_client.hpp"

#include "service/platform.hpp"
#include "settings/constants.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace velmora {
namespace {

constexpr long MAX_REDIRECTS = 10;
// A whole request gets this many time-outs: a server that trickles its answer (a byte a
// second never trips the wait for data) cannot hold a caller, the UI thread included, forever.
constexpr long WHOLE_REQUEST_TIMEOUTS = 3;

// Built per request: a function-local static would be destroyed at exit while a refresh
// worker that outlives main may still be sending.
std::string user_agent() {
    return "Velmora-Companion/" + std::string(VERSION);
}

// libcurl wants exactly one global initialisation before the first handle, from one thread.
CURLcode global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

// Easy handles kept between requests. Each keeps its loaded certificate store, TLS sessions
// and DNS answers, so a request that follows another (the heartbeat, the chat status from a
// fresh worker) builds none of them again: loading the system's certificate bundle alone
// costs tens of milliseconds of CPU. A handle serves one request at a time.
class HandlePool {
public:
    // Never destroyed: a detached worker may still be sending after main returns.
    static HandlePool& instance() {
        static HandlePool* const pool = new HandlePool;
        return *pool;
    }

    CURL* take() {
        {
            const std::lock_guard lock(_mutex);
            if (!_idle.empty()) {
                CURL* handle = _idle.back();
                _idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* handle) noexcept {
        // Drops every option, and with them the pointers into the finished request.
        curl_easy_reset(handle);
        {
            const std::lock_guard lock(_mutex);
            if (_idle.size() < MAX_IDLE_HANDLES) {
                _idle.push_back(handle);  // within the reserved capacity: cannot throw
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

private:
    // More than the requests that usually run at once (heartbeat, chat status, overlay refresh);
    // each idle handle holds a certificate store of its own.
    static constexpr std::size_t MAX_IDLE_HANDLES = 3;

    HandlePool() { _idle.reserve(MAX_IDLE_HANDLES); }

    std::mutex _mutex;
    std::vector<CURL*> _idle;
};

struct GiveBack {
    void operator()(CURL* handle) const { HandlePool::instance().give_back(handle); }
};
using EasyHandle = std::unique_ptr<CURL, GiveBack>;

class HeaderList {
public:
    HeaderList() = default;
    ~HeaderList() { curl_slist_free_all(_list); }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;

    bool append(const std::string& line) {
        curl_slist* grown = curl_slist_append(_list, line.c_str());
        if (grown == nullptr) return false;
        _list = grown;
        return true;
    }
    curl_slist* get() const { return _list; }

private:
    curl_slist* _list = nullptr;
};

// What the callbacks collect during one transfer.
struct Transfer {
    CURL* handle = nullptr;
    std::string body;
    // Redirect count at the last moment a connection stood ready for a request; -1 before.
    long ready_at_leg = -1;
};

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    try {
        transfer->body.append(data, bytes);
    } catch (const std::bad_alloc&) {
        return 0;  // libcurl ends the transfer with a write error
    }
    return bytes;
}

#if LIBCURL_VERSION_NUM >= 0x075000
int on_connection_ready(void* user, char* /*primary_ip*/, char* /*local_ip*/, int /*primary_port*/,
                        int /*local_port*/) {
    auto* transfer = static_cast<Transfer*>(user);
    long leg = 0;
    if (curl_easy_getinfo(transfer->handle, CURLINFO_REDIRECT_COUNT, &leg) == CURLE_OK) {
        transfer->ready_at_leg = leg;
    }
    return CURL_PREREQFUNC_OK;
}
#endif

// Whether the leg that failed had its connection made (TCP and TLS) before it failed.
bool connection_was_ready(const Transfer& transfer, bool ready_hook_installed) {
    if (ready_hook_installed) {
        long leg = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_REDIRECT_COUNT, &leg);
        return transfer.ready_at_leg >= 0 && transfer.ready_at_leg == leg;
    }
    // Older libcurl: connect times add up over redirects, so this can only guess per transfer.
    double connect = 0.0;
    double app_connect = 0.0;
    char* scheme = nullptr;
    curl_easy_getinfo(transfer.handle, CURLINFO_CONNECT_TIME, &connect);
    curl_easy_getinfo(transfer.handle, CURLINFO_APPCONNECT_TIME, &app_connect);
    curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &scheme);
    const bool tls = scheme != nullptr && std::string_view(scheme).starts_with("https:");
    return connect > 0.0 && (!tls || app_connect > 0.0);
}

bool is_connection_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
#if LIBCURL_VERSION_NUM >= 0x074900
        case CURLE_SSL_CLIENTCERT:
        case CURLE_PROXY:
#endif
        // The connection broke down before a whole answer came back.
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        // The same over HTTP/2, which an https server usually speaks: libcurl reports a
        // connection that closed under a stream, or a broken session, with these.
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

HttpFailure classify(CURLcode code, bool connection_ready) {
    if (is_connection_failure(code)) return HttpFailure::cannot_connect;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        // A time-out before the request could go out is a failure to connect.
        return connection_ready ? HttpFailure::timed_out : HttpFailure::cannot_connect;
    }
    return HttpFailure::other;
}

HttpResponse failed(HttpFailure failure, std::string error) {
    HttpResponse response;
    response.failure = failure;
    response.error = std::move(error);
    return response;
}

HttpResponse setup_failed(CURLcode code) {
    return failed(HttpFailure::other, curl_easy_strerror(code));
}

bool has_line_break_or_nul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f && c != ':';
    });
}

// Restricts the transfer, redirects included, to plain and secure HTTP.
CURLcode allow_http_only(CURL* handle) {
#if LIBCURL_VERSION_NUM >= 0x075500
    CURLcode code = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    const long allowed = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    CURLcode code = curl_easy_setopt(handle, CURLOPT_PROTOCOLS, allowed);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, allowed);
#endif
    return code;
}

HttpResponse send_request(const HttpRequest& request) {
    if (const CURLcode code = global_init(); code != CURLE_OK) return setup_failed(code);

    const bool is_post = request.method == "POST";
    if (!is_post && request.method != "GET") {
        return failed(HttpFailure::other, "Unsupported HTTP method: " + request.method);
    }
    // The C interface would cut the address at a NUL and send something else.
    if (request.url.find('\0') != std::string::npos) {
        return failed(HttpFailure::other, "URL contains a NUL byte");
    }

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        // A line break in a header would let its value add headers of its own.
        if (!is_header_name(name) || has_line_break_or_nul(value)) {
            return failed(HttpFailure::other, "Invalid request header: " + name);
        }
        if (!headers.append(name + ": " + value)) return setup_failed(CURLE_OUT_OF_MEMORY);
    }
    if (is_post) {
        if (has_line_break_or_nul(request.content_type)) {
            return failed(HttpFailure::other, "Invalid content type");
        }
        if (!request.content_type.empty() &&
            !headers.append("Content-Type: " + request.content_type)) {
            return setup_failed(CURLE_OUT_OF_MEMORY);
        }
        // Without this, bodies above a small size wait a second for "100 Continue" first.
        if (!headers.append("Expect:")) return setup_failed(CURLE_OUT_OF_MEMORY);
    }

    Transfer transfer;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Given back, and so reset, before anything it points to goes.
    EasyHandle easy(HandlePool::instance().take());
    if (!easy) return setup_failed(CURLE_FAILED_INIT);
    CURL* handle = easy.get();
    transfer.handle = handle;
    const long timeout = std::max(1, request.timeout_seconds);
    const std::string agent = user_agent();

    CURLcode code = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    const auto set = [&](auto option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    // Every request makes its own connection and closes it: the idle traffic's gaps outlast
    // most servers' keep-alive, a kept socket would hold a server's worker until it gives up,
    // and the failure classes below assume a connect phase of the request's own.
    set(CURLOPT_FORBID_REUSE, 1L);
    // Bounds the connection attempt and every wait for data, not the whole transfer.
    set(CURLOPT_CONNECTTIMEOUT, timeout);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, timeout);
    set(CURLOPT_TIMEOUT, timeout * WHOLE_REQUEST_TIMEOUTS);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, &on_body_data);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (is_post) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_POSTFIELDS, request.body.data());
        // A 301 or 302 (a server moved to https, say) must not turn an ingest into a body-less
        // GET that the server rejects for good; only 303 asks for a GET.
        set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (code == CURLE_OK) code = allow_http_only(handle);
    // Without the protocol limit an address like file:///... could read local files.
    if (code != CURLE_OK) return setup_failed(code);
    if (request.ca_file.empty()) {
        use_system_certificate_store(handle);
    } else {
        set(CURLOPT_CAINFO, request.ca_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        if (code != CURLE_OK) return setup_failed(code);
    }

    bool ready_hook_installed = false;
#if LIBCURL_VERSION_NUM >= 0x075000
    ready_hook_installed =
        curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &on_connection_ready) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PREREQDATA, static_cast<void*>(&transfer)) == CURLE_OK;
#endif

    code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        std::string error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        return failed(classify(code, connection_was_ready(transfer, ready_hook_installed)),
                      std::move(error));
    }

    HttpResponse response;
    response.failure = HttpFailure::none;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
}

}  // namespace

HttpResponse http_send(const HttpRequest& request) {
    try {
        return send_request(request);
    } catch (const std::exception& error) {  // out of memory while building the request
        return failed(HttpFailure::other, error.what());
    }
}

HttpResponse http_get(const std::string& url, int timeout_seconds, const HttpHeaders& headers) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = headers;
    request.timeout_seconds = timeout_seconds;
    return http_send(request);
}

HttpResponse http_post_json(const std::string& url, std::string body, int timeout_seconds) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = std::move(body);
    request.timeout_seconds = timeout_seconds;
    return http_send(request);
}

std::string strip_trailing_slashes(std::string_view url) {
    const size_t end = url.find_last_not_of('/');
    return std::string(end == std::string_view::npos ? std::string_view() : url.substr(0, end + 1));
}

std::string encode_path_segment(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    // "." and ".." would be taken as dot segments and move the request up the path.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0x0F];
        }
    }
    return encoded;
}

}  // namespace velmora
