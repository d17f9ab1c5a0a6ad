/*
 * Downloads an update through libcurl into a folder and returns either the finished file or a
 * one-line reason. run checks the addresses, clears old files, opens a temporary file and makes
 * one request per address, judging each redirect before it follows it. The libcurl callbacks share
 * one Transfer: headers decide whether the body is wanted, the body is counted and saved, and the
 * progress call enforces the time limits and asks the caller. A callback that breaks off leaves
 * its cause in stop, which run reads before libcurl's own code. The file gets its final name only
 * after the last checks.
 */
#include "service/update_download.hpp"

#include "service/curl_setup.hpp"
#include "service/platform.hpp"
#include "settings/file_io.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A download page may pass the request on to a mirror or a release host, and that once more;
// a longer chain is a loop.
constexpr int MAX_REDIRECTS = 5;
// Progress reaches the caller at most this often; it also asks whether to go on.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);
constexpr std::uint64_t MEGABYTE = 1024 * 1024;
// Between two tries of the finished file's rename.
constexpr auto SAVE_RETRY_STEP = std::chrono::milliseconds(50);

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char holds for bytes above 0x7F where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The result is a view into the argument, so it must not outlive that text. A text of nothing but
// blanks gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// libcurl allocates the part's text, so it is copied and then given back with curl_free. A part
// the address does not have comes back as nullopt, just like a failed call.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// Scheme, host and port: what a redirect must keep to stay within a plain-http server.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

// Puts an address into a form that can be compared. Scheme and host are lowered, and
// CURLU_DEFAULT_PORT fills in the scheme's port when none is written, so an https address without
// a port equals the same one with :443. With no flags given to curl_url_set, a text without a
// scheme is refused and gives nullopt.
std::optional<Origin> origin_of(const std::string& address) {
    const Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{lower(*scheme), lower(*host), *port};
}

// A Location header, relative or absolute, made absolute against the address it answered.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    // The order of the two sets matters: the handle holds the base first, and libcurl then
    // resolves a relative location against it. A base path of /a/b with the location c.exe becomes
    // /a/c.exe, while an absolute location replaces the whole address.
    const Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    return url_part(url.get(), CURLUPART_URL);
}

// https anywhere; plain http only on the server's own address when that is plain http.
bool may_fetch(const std::string& address, const std::optional<Origin>& server) {
    const std::optional<Origin> origin = origin_of(address);
    if (!origin) return false;
    if (origin->scheme == "https") return true;
    return origin->scheme == "http" && server && server->scheme == "http" && *origin == *server;
}

bool is_loopback_name(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Whole megabytes are shortened and everything else stays exact: 209715200 gives "200 MB", 1048577
// gives "1048577 bytes".
std::string size_text(std::uint64_t bytes) {
    if (bytes >= MEGABYTE && bytes % MEGABYTE == 0) return std::to_string(bytes / MEGABYTE) + " MB";
    return std::to_string(bytes) + " bytes";
}

// Minutes are used only from two upwards and only when they come out even: 600 gives "10 minutes",
// while 90 and 60 stay "90 seconds" and "60 seconds".
std::string seconds_text(long long seconds) {
    if (seconds >= 120 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Two draws fill the upper and lower 32 bits, and the loop writes all 64 as 16 hex digits, highest
// first, keeping leading zeros. The "download-" prefix must stay the one remove_leftovers looks
// for, or old files would pile up.
std::string random_name() {
    std::random_device device;
    const std::uint64_t value = (std::uint64_t{device()} << 32) ^ device();
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "download-";
    for (int shift = 60; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
    return out;
}

// Unfinished files of downloads that a killed or crashed program left behind, and the installers
// of earlier updates. One still in use (an installer still running) stays: Windows removes no
// open file, and the next download tries again.
void remove_leftovers(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        const fs::path extension = it->path().extension();
        if (name.starts_with("download-") && (extension == ".part" || extension == ".exe")) {
            // A separate error code keeps a file that cannot be removed from ending the loop,
            // whose condition watches the iterator's own error.
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

// Why a transfer was broken off from within a callback.
enum class Stop {
    none,
    redirect,
    error_status,
    web_page,
    announced_too_large,
    too_large,
    not_a_program,
    cancelled,
    not_saved,
    stalled,
    over_time,
    out_of_memory,
};

// The file under its temporary name; removed unless kept.
class PartFile {
public:
    explicit PartFile(fs::path path) : _path(std::move(path)) {
        _out.open(_path, std::ios::binary | std::ios::trunc);
    }
    ~PartFile() { discard(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool is_open() const { return _out.is_open(); }
    bool write(const char* data, std::size_t size) {
        // The stream buffers, so a good state here does not yet mean the bytes are on the disk;
        // keep_as checks again after closing.
        _out.write(data, static_cast<std::streamsize>(size));
        return _out.good();
    }
    // Closes it and gives it its final name, trying again for `retry_for` while something holds
    // the file; false when that fails (the file is then removed).
    bool keep_as(const fs::path& final_path, std::chrono::milliseconds retry_for) {
        // Closing flushes what is still buffered, so a full disk may show up only now. The file
        // must also be closed before the rename, since Windows would refuse to rename it while
        // this stream has it open.
        _out.close();
        if (_out.fail()) return false;
        const Clock::time_point until = Clock::now() + retry_for;
        std::error_code error;
        // The rename is tried at least once, even with a retry time of zero, and the deadline is
        // looked at only after a failure. With 120 ms and steps of 50 ms the tries come at about
        // 0, 50, 100 and 150 ms, and the fourth failure gives up.
        for (fs::rename(_path, final_path, error); error; fs::rename(_path, final_path, error)) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(SAVE_RETRY_STEP);
        }
        // An empty path marks the file as handed over, so that the destructor's discard leaves the
        // finished download alone.
        _path.clear();
        return true;
    }
    void discard() noexcept {
        if (_path.empty()) return;
        _out.close();  // Windows removes no open file
        std::error_code ignored;
        fs::remove(_path, ignored);
        _path.clear();
    }

private:
    fs::path _path;
    std::ofstream _out;
};

// The state that run and the libcurl callbacks share for one download across all its redirects.
// The pointers are borrowed from run and its caller and must stay valid while curl_easy_perform
// runs.
struct Transfer {
    const UpdateDownloadRequest* request = nullptr;
    const UpdateProgress* progress = nullptr;
    CURL* handle = nullptr;
    PartFile* file = nullptr;

    Clock::time_point started;
    Clock::duration whole_limit{};
    Clock::time_point last_progress;
    Clock::duration idle_limit{};
    Clock::time_point last_data;  // when the last bytes of the answer came, or the leg began

    // Of the current leg.
    bool headers_done = false;
    long status = 0;
    std::string location;

    std::uint64_t announced = 0;  // Content-Length of the answer taken, 0 when unknown
    std::uint64_t received = 0;
    std::string head;  // the file's first two bytes
    Stop stop = Stop::none;

    // Clears only what belongs to a single answer. The clock started in run and the byte counts
    // carry on, so redirects cannot stretch the overall limit. A redirect is broken off at its
    // headers, so it adds nothing to received, announced or head.
    void new_leg() {
        headers_done = false;
        status = 0;
        location.clear();
    }
};

// Asks the caller's callback; a throwing one counts as a cancel.
bool keep_going(Transfer& transfer) {
    // Stamped before the callback is asked, so a slow callback's own time counts towards the
    // interval. An empty callback means go on.
    transfer.last_progress = Clock::now();
    if (!*transfer.progress) return true;
    try {
        return (*transfer.progress)(transfer.received, transfer.announced);
    } catch (...) {
        return false;
    }
}

// Judges each answer once its headers are complete: only a 2xx answer that is no page and
// no larger than allowed gets its body read.
Stop judge_headers(Transfer& transfer) {
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.status);
    // A 3xx answer without a Location has nowhere to lead and falls through to error_status.
    if (transfer.status >= 300 && transfer.status < 400 && !transfer.location.empty()) {
        return Stop::redirect;
    }
    if (transfer.status < 200 || transfer.status >= 300) return Stop::error_status;
    char* type = nullptr;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK &&
        type != nullptr && lower(trim(type)).starts_with("text/html")) {
        return Stop::web_page;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A length of -1 (not announced) or 0 leaves announced at 0, which later means unknown.
    // take_body still holds such a download to max_bytes as the bytes come in.
    if (length > 0) {
        transfer.announced = static_cast<std::uint64_t>(length);
        if (transfer.announced > transfer.request->max_bytes) return Stop::announced_too_large;
    }
    return Stop::none;
}

size_t take_header(Transfer* transfer, char* data, size_t size, size_t count) {
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    transfer->last_data = Clock::now();
    // A status line begins a new answer, so headers of an interim answer, such as a Location in a
    // 103, do not leak into the one that follows it.
    if (line.starts_with("HTTP/")) {
        transfer->new_leg();
        return bytes;
    }
    if (line == "\r\n" || line == "\n") {
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &transfer->status);
        if (transfer->status >= 100 && transfer->status < 200) return bytes;  // more to come
        transfer->headers_done = true;
        transfer->stop = judge_headers(*transfer);
        // Returning 0 for a line that has bytes makes libcurl end the transfer with a write error.
        // That is how a redirect or a refused answer stops before its body is read.
        return transfer->stop == Stop::none ? bytes : 0;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "location") {
        transfer->location = std::string(trim(line.substr(colon + 1)));
    }
    return bytes;
}

size_t take_body(Transfer* transfer, char* data, size_t size, size_t count) {
    const size_t bytes = size * count;
    // Written as a subtraction so that no sum can overflow. received never passes max_bytes,
    // because each chunk is tested before it is added, so the difference cannot wrap. With a limit
    // of 10 and 8 received, a chunk of 3 is refused before any of it is written, while one of 2
    // still fits.
    if (bytes > transfer->request->max_bytes - transfer->received) {
        transfer->stop = Stop::too_large;
        return 0;
    }
    // The first chunk may hold a single byte, so the two bytes are gathered across chunks: "M" and
    // then "Z..." passes. The test runs once, as soon as both are there and before that chunk is
    // written.
    if (transfer->head.size() < 2) {
        transfer->head.append(data, std::min<size_t>(bytes, 2 - transfer->head.size()));
        if (transfer->head.size() == 2 && transfer->head != "MZ") {
            transfer->stop = Stop::not_a_program;
            return 0;
        }
    }
    if (!transfer->file->write(data, bytes)) {
        transfer->stop = Stop::not_saved;
        return 0;
    }
    transfer->received += bytes;
    transfer->last_data = Clock::now();
    return bytes;
}

// No exception may pass back through libcurl.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        return take_header(transfer, data, size, count);
    } catch (const std::exception&) {
        transfer->stop = Stop::out_of_memory;
        return 0;
    }
}

// The same guard for the body. stop tells run that memory ran out, where libcurl would report only
// a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        return take_body(transfer, data, size, count);
    } catch (const std::exception&) {
        transfer->stop = Stop::out_of_memory;
        return 0;
    }
}

// libcurl also calls this while nothing arrives, about once a second, which is what lets a silent
// server be noticed. A return other than 0 aborts the transfer. The overall limit is tested first,
// so it is the reason given when both limits have passed.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    const Clock::time_point now = Clock::now();
    if (now - transfer->started >= transfer->whole_limit) {
        transfer->stop = Stop::over_time;
        return 1;
    }
    // libcurl's own low-speed check averages over several seconds; a stop is seen here sooner.
    if (now - transfer->last_data >= transfer->idle_limit) {
        transfer->stop = Stop::stalled;
        return 1;
    }
    if (now - transfer->last_progress < PROGRESS_INTERVAL) return 0;
    if (!keep_going(*transfer)) {
        transfer->stop = Stop::cancelled;
        return 1;
    }
    return 0;
}

UpdateDownload failure(std::string reason) {
    UpdateDownload result;
    result.reason = std::move(reason);
    return result;
}

UpdateDownload cancelled() {
    UpdateDownload result = failure("cancelled");
    result.cancelled = true;
    return result;
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// A failure of the connection: before the answer's headers nothing answered, after them
// the file came incomplete.
bool is_connection_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_WEIRD_SERVER_REPLY:
            return true;
        default:
            return false;
    }
}

UpdateDownload over_time(const UpdateDownloadRequest& request) {
    // Clamped as in run, so the text names the limit that was really in force.
    return failure("the download took longer than " +
                   seconds_text(std::max(1, request.overall_seconds)));
}

UpdateDownload reason_for_stop(const Transfer& transfer, const UpdateDownloadRequest& request) {
    switch (transfer.stop) {
        case Stop::error_status:
            return failure("the server answered with status " + std::to_string(transfer.status));
        case Stop::web_page:
            return failure("the server sent a web page instead of the program");
        case Stop::announced_too_large:
        case Stop::too_large:
            return failure("the download is larger than " + size_text(request.max_bytes));
        case Stop::not_a_program:
            return failure("the download is not a Windows program");
        case Stop::cancelled:
            return cancelled();
        case Stop::not_saved:
            return failure("the download could not be saved");
        case Stop::over_time:
            return over_time(request);
        case Stop::stalled:
            // The idle clock also runs while connecting and waiting for headers, so the same stop
            // means either that nothing answered or that a running download fell silent.
            if (!transfer.headers_done) return failure("no answer from the server");
            return failure("the download stopped for " +
                           seconds_text(std::max(1, request.timeout_seconds)));
        case Stop::out_of_memory:
            return failure("the download failed (out of memory)");
        // run deals with a redirect itself and calls this only for a stop other than none, so
        // neither normally gets here.
        case Stop::none:
        case Stop::redirect:
            break;
    }
    return failure("the download failed");
}

UpdateDownload run(const UpdateDownloadRequest& request, const UpdateProgress& progress) {
    if (const CURLcode code = curl_ready(); code != CURLE_OK) {
        return failure("the download could not start");
    }
    if (!one_click_allowed(request.server_address)) {
        return failure("the league's address is not https");
    }
    const std::optional<Origin> server = origin_of(request.server_address);
    std::string address = request.url;
    // The address goes to libcurl as a C string, which ends at the first NUL. Without this test
    // only the part before it would be checked and fetched.
    if (address.find('\0') != std::string::npos || !origin_of(address)) {
        return failure("the download address is not valid");
    }
    if (!may_fetch(address, server)) return failure("the download address is not https");

    // The folder is touched only once both addresses have passed. Leftovers are cleared before the
    // new file is opened, because its name fits the same pattern and it would be removed with
    // them.
    if (make_folders(request.folder)) return failure("the updates folder could not be made");
    remove_leftovers(request.folder);
    const std::string name = random_name();
    PartFile file(request.folder / (name + ".part"));
    if (!file.is_open()) return failure("the download could not be saved");

    const Easy easy(curl_easy_init());
    if (!easy) return failure("the download could not start");
    CURL* handle = easy.get();

    Transfer transfer;
    transfer.request = &request;
    transfer.progress = &progress;
    transfer.handle = handle;
    transfer.file = &file;
    // Zero or negative limits become one second. A zero passed on as the connection timeout would
    // select libcurl's default instead of a short wait.
    const long timeout = std::max(1, request.timeout_seconds);
    transfer.whole_limit = std::chrono::seconds(std::max(1, request.overall_seconds));
    transfer.idle_limit = std::chrono::seconds(timeout);
    transfer.started = Clock::now();
    transfer.last_progress = transfer.started;
    const std::string agent = companion_user_agent();
    char error_buffer[CURL_ERROR_SIZE] = {};

    CURLcode code = CURLE_OK;
    // Keeps the first failure and skips the options after it, so one test at the end covers them
    // all and no request starts with an option such as certificate checking left unset.
    const auto set = [&](auto option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    // Each redirect is judged here before it is followed.
    set(CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
    set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_HTTPGET, 1L);
    // The connection attempt; on_progress bounds each wait for data after it.
    set(CURLOPT_CONNECTTIMEOUT, timeout);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    set(CURLOPT_NOPROGRESS, 0L);
    if (request.ca_file.empty()) {
        if (code == CURLE_OK) use_system_certificate_store(handle);
    } else {
        set(CURLOPT_CAINFO, request.ca_file.c_str());
        // Only the given file counts. A Schannel build has no CA folder and refuses the option.
        if (code == CURLE_OK) {
            curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
    }
    if (code != CURLE_OK) return failure("the download could not start");

    for (int redirects = 0;; ++redirects) {
        const auto left = transfer.whole_limit - (Clock::now() - transfer.started);
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        // This must come before the option is set, because libcurl takes a timeout of 0 as no
        // limit at all. Each leg gets only what the earlier ones left: with a limit of 600 s and
        // 590 s used, the next request has 10000 ms.
        if (left_ms <= 0) return over_time(request);
        // Within what the option holds on every system (a 32-bit long on Windows).
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::min<long long>(left_ms, 0x7fffffffLL)));
        if (curl_easy_setopt(handle, CURLOPT_URL, address.c_str()) != CURLE_OK) {
            return failure("the download address is not valid");
        }
        transfer.new_leg();
        transfer.stop = Stop::none;
        transfer.last_data = Clock::now();
        // libcurl may fail without writing a message, and the text of an earlier leg must not be
        // reported as this one's.
        error_buffer[0] = '\0';
        code = curl_easy_perform(handle);

        // stop is looked at before code, because a transfer broken off by a callback also returns
        // an error code, which would hide the real reason.
        if (transfer.stop == Stop::redirect) {
            // redirects counts those already followed, so five are followed and a sixth ends the
            // download after at most six requests.
            if (redirects >= MAX_REDIRECTS) {
                return failure("the download was redirected too many times");
            }
            // The text behind current belongs to the handle; resolve builds a new string from it
            // before the handle is used again.
            char* current = nullptr;
            curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &current);
            const std::optional<std::string> next =
                resolve(current != nullptr ? current : address, transfer.location);
            if (!next || !may_fetch(*next, server)) {
                return failure("the download was redirected to an address that is not https");
            }
            address = *next;
            continue;
        }
        if (transfer.stop != Stop::none) return reason_for_stop(transfer, request);
        if (code == CURLE_OPERATION_TIMEDOUT) {
            // libcurl bounds the connection attempt and the whole; its timer may run out a
            // moment before ours.
            const bool whole = Clock::now() - transfer.started + std::chrono::milliseconds(100) >=
                               transfer.whole_limit;
            // The 100 ms margin counts a timer that fires at 59.95 s of a 60 s limit as the
            // overall limit. Once headers have come the connection attempt is over, so only the
            // overall timer can have fired. Otherwise it was the connection that got no answer.
            if (whole || transfer.headers_done) return over_time(request);
            return failure("no answer from the server");
        }
        if (is_tls_failure(code)) return failure("no secure connection to the server");
        if (is_connection_failure(code)) {
            if (!transfer.headers_done) return failure("no answer from the server");
            return failure("the download was cut short");
        }
        if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
            return failure("the download address is not valid");
        }
        if (code != CURLE_OK) {
            std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
            return failure("the download failed (" + lower(detail) + ")");
        }
        break;
    }

    if (!transfer.headers_done) return failure("no answer from the server");
    // Without an announced length there is nothing to compare, and libcurl's own verdict that the
    // transfer ended properly has to do.
    if (transfer.announced > 0 && transfer.received < transfer.announced) {
        return failure("the download was cut short");
    }
    // take_body judges the first bytes only once it has two, so an empty or one-byte file is
    // caught here.
    if (transfer.head != "MZ") return failure("the download is not a Windows program");
    // The last word goes to the caller, with the whole count.
    if (!keep_going(transfer)) return cancelled();
    // The same random name with the other ending that remove_leftovers knows, so the next download
    // clears this installer away.
    const fs::path final_path = request.folder / (name + ".exe");
    if (!file.keep_as(final_path, request.save_retry)) {
        return failure("the download could not be saved");
    }
    UpdateDownload result;
    result.ok = true;
    result.file = final_path;
    return result;
}

}  // namespace

// Plain http is accepted only for this machine. run asks the same question again, so a caller that
// skips this check gains nothing. An invalid address or an exception counts as no.
bool one_click_allowed(const std::string& server_address) {
    try {
        if (curl_ready() != CURLE_OK || server_address.find('\0') != std::string::npos) {
            return false;
        }
        const std::optional<Origin> origin = origin_of(server_address);
        if (!origin) return false;
        return origin->scheme == "https" ||
               (origin->scheme == "http" && is_loopback_name(origin->host));
    } catch (const std::exception&) {
        return false;
    }
}

UpdateDownload download_update(const UpdateDownloadRequest& request,
                               const UpdateProgress& progress) {
    try {
        return run(request, progress);
    } catch (const std::exception&) {
        // The partial file went with the stack; out of memory is all that can land here.
        return failure("the download failed (out of memory)");
    }
}

}  // namespace velmora
