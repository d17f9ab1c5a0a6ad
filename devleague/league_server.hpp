#pragma once

#include "devleague/league_store.hpp"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::devleague {

// How GET /companion/download/exe fails on purpose while a download is offered.
enum class DownloadFault {
    none,     // the offered file, whole
    html,     // a page with status 200 instead of a program
    drop,     // the full length announced, half of it sent, then the connection closes
    missing,  // 404
};

std::optional<DownloadFault> download_fault_from_text(std::string_view text);

struct LeagueOptions {
    std::string client_id = "velmora-dev-client";
    std::string offer_version = VELMORA_VERSION;
    std::string season = "Dev League Season";  // empty: no active season
    bool offline_409 = false;                  // every ingest answers 409
    // Served as the installer at /companion/download/exe; empty: the page that says there is
    // none. An offered file stands for the download host, which the modes do not touch.
    std::filesystem::path offer_download;
    DownloadFault download_fault = DownloadFault::none;
    std::int64_t chat_window_seconds = 60;  // a heartbeat keeps the chat listener this long
    std::function<std::int64_t()> clock;    // seconds since the epoch; the system's if empty
    // Hears every ingest call that reached its handler: the result's kind and snapshot id
    // (empty when the body had none), the status answered, and whether the league had it
    // already. Called on the server's threads.
    std::function<void(std::string_view kind, const std::string& snapshot_id, int status,
                       bool duplicate)>
        on_ingest;
};

// How the league calls answer, set with POST /dev/mode. The dashboard and /dev/mode itself
// always answer.
enum class Mode {
    up,     // answer normally
    down,   // drop the connection before any answer body
    error,  // 503 with a detail
    slow,   // answer normally after `slow_seconds`
};

std::optional<Mode> mode_from_text(std::string_view text);
std::string_view mode_text(Mode mode);

// Bodies over this many bytes get 413.
inline constexpr std::size_t MAX_BODY_BYTES = 5 * 1024 * 1024;
// Threads that answer calls.
inline constexpr int SERVER_THREADS = 16;
// Slow calls that may wait at once; more act as `down`, so the dashboard and /dev/mode keep
// threads of their own.
inline constexpr int MAX_SLOW_WAITS = SERVER_THREADS / 2;
// An idle connection is closed after this long, so a stop is not held up by it.
inline constexpr int KEEP_ALIVE_SECONDS = 1;

// The league's calls on cpp-httplib, on 127.0.0.1 only.
class LeagueServer {
public:
    LeagueServer(LeagueStore& store, LeagueOptions options);
    ~LeagueServer();
    LeagueServer(const LeagueServer&) = delete;
    LeagueServer& operator=(const LeagueServer&) = delete;

    // Binds 127.0.0.1:port (0: an ephemeral port); the port bound, or -1.
    int bind(int port);
    // Serves until stop(); false when it could not serve.
    bool listen();
    void stop();
    bool is_running() const { return _http.is_running(); }

    void set_mode(Mode mode, int slow_seconds = 0);

private:
    std::int64_t now() const;
    void route();
    httplib::Server::HandlerResponse apply_mode(const httplib::Request& request,
                                                httplib::Response& response);
    void ingest(std::string_view kind, const httplib::Request& request,
                httplib::Response& response);
    void ping(const httplib::Request& request, httplib::Response& response);
    void change_mode(const httplib::Request& request, httplib::Response& response);
    void download(httplib::Response& response) const;
    bool chat_active(const std::string& login);
    bool host_allowed(const httplib::Request& request) const;
    // A POST route that takes JSON bodies only.
    void post(const std::string& pattern, httplib::Server::Handler handler);

    LeagueStore& _store;
    LeagueOptions _options;
    httplib::Server _http;
    std::atomic<int> _port{-1};
    std::atomic<Mode> _mode{Mode::up};
    std::atomic<int> _slow_seconds{0};
    std::mutex _wait_mutex;  // guards the mode's changes, `_slow_waits` and `_stopping`
    std::condition_variable _wake;
    int _slow_waits = 0;
    bool _stopping = false;
};

}  // namespace velmora::devleague
