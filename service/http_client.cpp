#include "service/http_client.hpp"

#include "service/curl_setup.hpp"
#include "service/platform.hpp"
#include "service/socket_peer.hpp"
#include "settings/constants.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora {

// Built per request: a function-local static would be destroyed at exit while a refresh
// worker that outlives main may still be sending.
std::string companion_user_agent() {
    return "Velmora-Companion/" + std::string(VERSION);
}

// libcurl wants exactly one global initialisation before the first handle, from one thread.
CURLcode curl_ready() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

namespace {

constexpr long MAX_REDIRECTS = 10;
// The answer gets this many time-outs, counted from when the whole request was sent: a server
// that trickles its answer (a byte a second never trips the wait for data) cannot hold a
// caller, the UI thread included, forever.
constexpr long ANSWER_TIMEOUTS = 3;
// The slowest upload still taken for a working link: each wait while sending must see the
// server take this much per second of it, and the body gets this rate in the whole-request
// bound. A server that takes a byte now and then (a reader a byte at a time, an HTTP/2 window
// granted a byte at a time) would otherwise hold the caller as long as it likes.
constexpr curl_off_t MIN_SEND_BYTES_PER_SECOND = 4 * 1024;
// Besides the connection, each wait and the answer's time: one more wait, at the end of the
// sending, as slack.
constexpr long WHOLE_REQUEST_TIMEOUTS = 1 + 1 + ANSWER_TIMEOUTS;
// Of an answer, only this much is kept; callers read small JSON objects.
constexpr std::size_t MAX_ANSWER_BYTES = 1024 * 1024;

// Handles kept between requests: an easy handle and the multi handle that runs it. They keep
// the loaded certificate store, TLS sessions and DNS answers, so a request that follows
// another (the heartbeat, the chat status from a fresh worker) builds none of them again:
// loading the system's certificate bundle alone costs tens of milliseconds of CPU. A pair
// serves one request at a time.
struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
};

class HandlePool {
public:
    // Never destroyed: a detached worker may still be sending after main returns.
    static HandlePool& instance() {
        static HandlePool* const pool = new HandlePool;
        return *pool;
    }

    Handles take() {
        {
            const std::lock_guard lock(_mutex);
            if (!_idle.empty()) {
                const Handles handles = _idle.back();
                _idle.pop_back();
                return handles;
            }
        }
        Handles handles{curl_easy_init(), curl_multi_init()};
        if (handles.easy == nullptr || handles.multi == nullptr) {
            clean_up(handles);
            return {};
        }
        return handles;
    }

    void give_back(Handles handles) noexcept {
        // Drops every option, and with them the pointers into the finished request.
        curl_easy_reset(handles.easy);
        {
            const std::lock_guard lock(_mutex);
            if (_idle.size() < MAX_IDLE_HANDLES) {
                _idle.push_back(handles);  // within the reserved capacity: cannot throw
                return;
            }
        }
        clean_up(handles);
    }

private:
    // More than the requests that usually run at once (heartbeat, chat status, overlay refresh);
    // each idle pair holds a certificate store of its own.
    static constexpr std::size_t MAX_IDLE_HANDLES = 3;

    HandlePool() { _idle.reserve(MAX_IDLE_HANDLES); }

    static void clean_up(Handles handles) noexcept {
        if (handles.easy != nullptr) curl_easy_cleanup(handles.easy);
        if (handles.multi != nullptr) curl_multi_cleanup(handles.multi);
    }

    std::mutex _mutex;
    std::vector<Handles> _idle;
};

// A pair taken from the pool for one request, given back (and so reset) when it ends.
class PooledHandles {
public:
    PooledHandles() : _handles(HandlePool::instance().take()) {}
    ~PooledHandles() {
        if (_handles.easy != nullptr) HandlePool::instance().give_back(_handles);
    }
    PooledHandles(const PooledHandles&) = delete;
    PooledHandles& operator=(const PooledHandles&) = delete;

    CURL* easy() const { return _handles.easy; }
    CURLM* multi() const { return _handles.multi; }

private:
    Handles _handles;
};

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

using Clock = std::chrono::steady_clock;

// What the callbacks collect during one transfer.
struct Transfer {
    CURL* handle = nullptr;
    std::string body;
    // Redirect count at the last moment a connection stood ready for a request; -1 before.
    long ready_at_leg = -1;
    bool ready_hook_installed = false;

    // The wait for the server: from the moment the connection stood ready, every byte that
    // goes out or comes in starts it anew. Counted here rather than by libcurl's low-speed
    // check, whose average over the last seconds includes the bytes just sent.
    Clock::duration idle_limit{};
    bool watching = false;
    long watched_leg = -1;
    curl_off_t sent = 0;
    curl_off_t received = 0;
    // What the OS still holds to send: libcurl counts a request as sent once the OS has taken
    // it, while a slow link may carry it for many seconds more.
    std::optional<std::uint64_t> unacknowledged;
    // While the request is on its way, a wait ends only when the server took this much more
    // of it (or the rest) since the wait began; a trickle does not count as moving.
    curl_off_t send_bytes_per_wait = 0;
    curl_off_t taken_at_wait_start = 0;
    bool sent_too_slowly = false;
    std::vector<curl_socket_t> new_sockets;  // made since the last connection stood ready
    curl_socket_t socket = CURL_SOCKET_BAD;  // the ready connection's
    Clock::time_point last_activity;
    bool gave_up = false;

    // The bound on the whole request, redirects included. libcurl holds it too (its TLS send
    // loop on Windows waits for a writable socket without end when it has none).
    Clock::time_point started;
    Clock::duration whole_limit{};
    bool over_time = false;

    // The answer's time: what earlier legs (redirects) spent on theirs, plus the current
    // leg's since its request went out whole.
    curl_off_t body_size = 0;  // of the first leg's request
    bool is_post = false;
    Clock::duration answer_limit{};
    Clock::duration answer_time_before{};
    long answer_leg = -1;  // the leg whose answer is under way; -1: none
    Clock::time_point answer_started;
    bool answer_too_long = false;
    // Whether the last answer's header section reached its blank line. libcurl takes a
    // connection that ends after the status line as a finished answer without a body.
    bool headers_ended = false;
    // The answer went past MAX_ANSWER_BYTES: the transfer ended with what was kept.
    bool answer_capped = false;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        transfer->headers_ended = false;  // each answer (a redirect, a 1xx) starts anew
    } else if (line == "\r\n" || line == "\n") {
        transfer->headers_ended = true;
    }
    return bytes;
}

// The request body that a leg sends: a redirect with 303 (or an old libcurl's choice) may
// have turned the POST into a GET.
curl_off_t leg_body_size(const Transfer& transfer, long leg) {
    if (!transfer.is_post) return 0;
    if (leg == 0) return transfer.body_size;
#if LIBCURL_VERSION_NUM >= 0x074800
    char* method = nullptr;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_METHOD, &method) == CURLE_OK &&
        method != nullptr && std::string_view(method) != "POST") {
        return 0;
    }
#endif
    return transfer.body_size;
}

// A new leg (a redirect followed) ends the time of the last leg's answer.
void end_earlier_answer(Transfer& transfer, long leg, Clock::time_point now) {
    if (transfer.answer_leg >= 0 && transfer.answer_leg != leg) {
        transfer.answer_time_before += now - transfer.answer_started;
        transfer.answer_leg = -1;
    }
}

// The answer's time starts once the leg's request went out whole (taken by the OS and, where
// the OS tells, acknowledged by the server), or once its answer began to arrive, whatever was
// sent by then. Only for a leg whose connection stands ready.
void track_answer(Transfer& transfer, long leg, curl_off_t sent, curl_off_t received,
                  Clock::time_point now) {
    end_earlier_answer(transfer, leg, now);
    const bool all_sent =
        sent >= leg_body_size(transfer, leg) && transfer.unacknowledged.value_or(0) == 0;
    if (transfer.answer_leg < 0 && (all_sent || received > 0)) {
        transfer.answer_leg = leg;
        transfer.answer_started = now;
    }
}

Clock::duration answer_time(const Transfer& transfer, Clock::time_point now) {
    if (transfer.answer_leg < 0) return transfer.answer_time_before;
    return transfer.answer_time_before + (now - transfer.answer_started);
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    const size_t room = MAX_ANSWER_BYTES - std::min(MAX_ANSWER_BYTES, transfer->body.size());
    try {
        transfer->body.append(data, std::min(bytes, room));
    } catch (const std::bad_alloc&) {
        return 0;  // libcurl ends the transfer with a write error
    }
    if (bytes > room) {
        transfer->answer_capped = true;
        return 0;  // ends the transfer (a write error); what was kept is the answer
    }
    return bytes;
}

// libcurl tells the socket of a connection only after the transfer; the sockets it makes are
// noted here, and the one that stood ready is picked out by its peer.
int on_new_socket(void* user, curl_socket_t socket, curlsocktype /*purpose*/) {
    try {
        static_cast<Transfer*>(user)->new_sockets.push_back(socket);
    } catch (const std::bad_alloc&) {
        // Then the OS's view of the connection is not asked for.
    }
    return CURL_SOCKOPT_OK;
}

#if LIBCURL_VERSION_NUM >= 0x075000
int on_connection_ready(void* user, char* primary_ip, char* /*local_ip*/, int primary_port,
                        int /*local_port*/) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->socket = CURL_SOCKET_BAD;
    for (auto it = transfer->new_sockets.rbegin(); it != transfer->new_sockets.rend(); ++it) {
        if (is_connected_to(*it, primary_ip, primary_port)) {
            transfer->socket = *it;
            break;
        }
    }
    transfer->new_sockets.clear();
    long leg = 0;
    if (curl_easy_getinfo(transfer->handle, CURLINFO_REDIRECT_COUNT, &leg) == CURLE_OK) {
        transfer->ready_at_leg = leg;
        curl_off_t sent = 0;
        curl_off_t received = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(transfer->handle, CURLINFO_SIZE_DOWNLOAD_T, &received);
        const Clock::time_point now = Clock::now();
        transfer->watching = true;
        transfer->watched_leg = leg;
        transfer->sent = sent;
        transfer->received = received;
        transfer->last_activity = now;
        transfer->taken_at_wait_start = sent;
        transfer->unacknowledged.reset();  // a new connection
        track_answer(*transfer, leg, sent, received, now);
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

// Only asked while the leg's connection stands ready, so the socket is still open.
std::optional<std::uint64_t> unacknowledged_bytes(const Transfer& transfer) {
    if (transfer.socket == CURL_SOCKET_BAD) return std::nullopt;
    return bytes_not_yet_acknowledged(transfer.socket);
}

// Whether the server took enough of the leg's request since the current wait began: the
// least per wait, or all that was left of it.
bool took_enough(const Transfer& transfer, long leg, curl_off_t taken) {
    const curl_off_t left = leg_body_size(transfer, leg) - transfer.taken_at_wait_start;
    const curl_off_t needed = std::max<curl_off_t>(1, std::min(transfer.send_bytes_per_wait, left));
    return taken - transfer.taken_at_wait_start >= needed;
}

// Called at least about once a second while the transfer runs, and whenever data moves.
int on_progress(void* user, curl_off_t /*download_total*/, curl_off_t received,
                curl_off_t /*upload_total*/, curl_off_t sent) {
    auto* transfer = static_cast<Transfer*>(user);
    const Clock::time_point now = Clock::now();
    if (now - transfer->started >= transfer->whole_limit) {
        transfer->over_time = true;
        return 1;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    long leg = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_REDIRECT_COUNT, &leg);
    // Until the connection stands ready the connection time-out is in charge.
    if (!connection_was_ready(*transfer, transfer->ready_hook_installed)) {
        transfer->watching = false;
        end_earlier_answer(*transfer, leg, now);
        return 0;
    }
    const std::optional<std::uint64_t> unacknowledged = unacknowledged_bytes(*transfer);
    const bool os_moved = unacknowledged != transfer->unacknowledged;
    transfer->unacknowledged = unacknowledged;
    track_answer(*transfer, leg, sent, received, now);
    if (answer_time(*transfer, now) >= transfer->answer_limit) {
        transfer->answer_too_long = true;
        return 1;
    }
    // What the server took of the request: where the OS tells, what it acknowledged.
    const curl_off_t taken =
        std::max<curl_off_t>(0, sent - static_cast<curl_off_t>(unacknowledged.value_or(0)));
    const bool sending = transfer->answer_leg < 0;
    bool moved =
        !transfer->watching || leg != transfer->watched_leg || received != transfer->received;
    if (!moved) {
        moved = sending ? took_enough(*transfer, leg, taken) : sent != transfer->sent || os_moved;
    }
    if (moved) {
        transfer->watching = true;
        transfer->watched_leg = leg;
        transfer->sent = sent;
        transfer->received = received;
        transfer->taken_at_wait_start = taken;
        transfer->last_activity = now;
        return 0;
    }
    if (now - transfer->last_activity < transfer->idle_limit) return 0;
    transfer->gave_up = true;
    transfer->sent_too_slowly = sending;
    return 1;
}

// How long to let libcurl wait for its sockets: until the wait for answer data or the time
// for the answer runs out, so that on_progress is asked at that moment rather than at
// libcurl's next idle wake-up, which can be up to a second later.
int poll_wait_ms(const Transfer& transfer) {
    constexpr int MAX_WAIT_MS = 1000;
    if (!transfer.watching) return MAX_WAIT_MS;
    const Clock::time_point now = Clock::now();
    Clock::duration left = transfer.last_activity + transfer.idle_limit - now;
    if (transfer.answer_leg >= 0) {
        left = std::min(left, transfer.answer_limit - answer_time(transfer, now));
    }
    left = std::min(left, transfer.started + transfer.whole_limit - now);
    const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    return static_cast<int>(std::clamp<long long>(left_ms.count(), 1, MAX_WAIT_MS));
}

// curl_easy_perform, but waking up when the wait for answer data runs out.
CURLcode perform(CURLM* multi, Transfer& transfer) {
    if (curl_multi_add_handle(multi, transfer.handle) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_FAILED_INIT;
    int running = 1;
    while (running != 0) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            }
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, poll_wait_ms(transfer), nullptr) != CURLM_OK) {
            break;
        }
    }
    curl_multi_remove_handle(multi, transfer.handle);
    return result;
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

// The connection, each wait and the answer's time, plus the body at the slowest rate still
// taken; within what libcurl's option holds on every system (a 32-bit long on Windows).
long long whole_request_limit_ms(long timeout_seconds, curl_off_t body_bytes) {
    constexpr long long MAX_MS = 0x7fffffffLL;
    const long long fixed_ms = 1000LL * timeout_seconds * WHOLE_REQUEST_TIMEOUTS;
    const long long body_ms =
        body_bytes / MIN_SEND_BYTES_PER_SECOND * 1000 +
        body_bytes % MIN_SEND_BYTES_PER_SECOND * 1000 / MIN_SEND_BYTES_PER_SECOND;
    return std::min(MAX_MS, fixed_ms + body_ms);
}

std::string seconds_text(long long milliseconds) {
    return std::to_string((milliseconds + 999) / 1000);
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
    if (const CURLcode code = curl_ready(); code != CURLE_OK) return setup_failed(code);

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
    const PooledHandles pooled;
    if (pooled.easy() == nullptr) return setup_failed(CURLE_FAILED_INIT);
    CURL* handle = pooled.easy();
    transfer.handle = handle;
    const long timeout = std::max(1, request.timeout_seconds);
    const std::string agent = companion_user_agent();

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
    // Bounds the connection attempt; on_progress bounds every wait for data after it, and the
    // answer gets a few time-outs so that one trickling without end ends too. The whole
    // request is bounded as well, with room for the body at the slowest rate still taken, so
    // that an upload that keeps moving over a slow uplink arrives.
    set(CURLOPT_CONNECTTIMEOUT, timeout);
    transfer.idle_limit = std::chrono::seconds(timeout);
    transfer.answer_limit = std::chrono::seconds(timeout * ANSWER_TIMEOUTS);
    transfer.is_post = is_post;
    transfer.body_size = static_cast<curl_off_t>(request.body.size());
    transfer.send_bytes_per_wait = MIN_SEND_BYTES_PER_SECOND * timeout;
    const long long whole_limit_ms = whole_request_limit_ms(timeout, transfer.body_size);
    transfer.whole_limit = std::chrono::milliseconds(whole_limit_ms);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(whole_limit_ms));
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_SOCKOPTFUNCTION, &on_new_socket);
    set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&transfer));
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, &on_body_data);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_HEADERFUNCTION, &on_header_line);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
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
        if (code != CURLE_OK) return setup_failed(code);
        // Only the given file counts. A Schannel build has no CA folder and refuses the option.
        curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }

#if LIBCURL_VERSION_NUM >= 0x075000
    transfer.ready_hook_installed =
        curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &on_connection_ready) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PREREQDATA, static_cast<void*>(&transfer)) == CURLE_OK;
#endif

    transfer.started = Clock::now();
    code = perform(pooled.multi(), transfer);
    // libcurl's own end at the bound (inside a wait that on_progress does not see) says the same.
    if ((code == CURLE_ABORTED_BY_CALLBACK && transfer.over_time) ||
        (code == CURLE_OPERATION_TIMEDOUT &&
         Clock::now() - transfer.started >= transfer.whole_limit)) {
        return failed(HttpFailure::timed_out, "Operation timed out: the request took more than " +
                                                  seconds_text(whole_limit_ms) + " seconds in all");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.gave_up && transfer.sent_too_slowly) {
        return failed(HttpFailure::timed_out, "Operation timed out: the server took less than " +
                                                  std::to_string(transfer.send_bytes_per_wait) +
                                                  " bytes of the request in " +
                                                  std::to_string(timeout) + " seconds");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.gave_up) {
        return failed(HttpFailure::timed_out, "Operation timed out: no data from the server for " +
                                                  std::to_string(timeout) + " seconds");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.answer_too_long) {
        return failed(HttpFailure::timed_out, "Operation timed out: the answer took more than " +
                                                  std::to_string(timeout * ANSWER_TIMEOUTS) +
                                                  " seconds");
    }
    // An answer far larger than any the callers read: its status and the start of it count.
    const bool capped = code == CURLE_WRITE_ERROR && transfer.answer_capped;
    if (code != CURLE_OK && !capped) {
        std::string error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        return failed(classify(code, connection_was_ready(transfer, transfer.ready_hook_installed)),
                      std::move(error));
    }

    // Broken off inside the headers: no answer, like a connection lost inside the body.
    if (!transfer.headers_ended) {
        return failed(HttpFailure::cannot_connect,
                      "Connection closed before the answer's headers were complete");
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
