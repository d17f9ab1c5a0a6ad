#pragma once

// Real pieces for watcher tests: a thread-safe event log, a loopback server that records
// every request, and game files written with modification times that always move on.

#include "capture/watcher.hpp"
#include "support/file_times.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test::watch {

// Kept apart from other capture tests' helpers: one test program holds them all.
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

using namespace std::chrono_literals;

inline constexpr auto WAIT_LIMIT = 10s;

// Polls `condition` until it holds or `limit` passes; for state that has no signal
// (a file's content).
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct LogLine {
    std::string message;
    std::string level;
};

// The watcher's event sink, recording (message, level) pairs from any thread. Held by
// shared_ptr inside the sink, so a watcher or refresh worker outliving the test is safe.
class EventLog {
public:
    static std::shared_ptr<EventLog> make() { return std::make_shared<EventLog>(); }

    static EventSink sink_of(const std::shared_ptr<EventLog>& log) {
        return [log](const std::string& message, const std::string& level) {
            log->add(message, level);
        };
    }

    void add(const std::string& message, const std::string& level) {
        {
            const std::lock_guard lock(_mutex);
            _lines.push_back({message, level});
        }
        _changed.notify_all();
    }

    std::vector<LogLine> lines() const {
        const std::lock_guard lock(_mutex);
        return _lines;
    }

    std::size_t count(const std::string& message, const std::string& level) const {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.message == message && line.level == level;
        return n;
    }

    std::size_t count_starting(const std::string& prefix, const std::string& level) const {
        std::size_t n = 0;
        for (const auto& line : lines()) {
            n += line.message.rfind(prefix, 0) == 0 && line.level == level;
        }
        return n;
    }

    // Waits until `message` has been logged at `level` at least `times` times.
    bool wait_for(const std::string& message, const std::string& level, std::size_t times = 1,
                  std::chrono::milliseconds limit = WAIT_LIMIT) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (const auto& line : _lines) n += line.message == message && line.level == level;
            return n >= times;
        });
    }

    std::string dump() const {
        std::string text;
        for (const auto& line : lines()) text += "[" + line.level + "] " + line.message + "\n";
        return text;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<LogLine> _lines;
};

struct Request {
    std::string method;
    std::string path;
    std::string body;
};

// Answers like the Velmora server: ingest 200 {"entries_saved": 3} unless a status is
// scripted, pings and stats with "{}". Ingest answers can be held back until released, and
// each can be slowed down.
class RecordingServer {
public:
    RecordingServer() {
        auto& server = _server.server();
        server.Post("/ingest/ping", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("{}", "application/json");
        });
        server.Post(R"(/ingest/(race|royale))",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        record(req);
                        answer_ingest(res);
                    });
        server.Get(R"(/leaderboard/streamers/[^/]+/obs-stats)",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       record(req);
                       res.set_content("{}", "application/json");
                   });
        _server.start();
    }

    ~RecordingServer() {
        release_ingest();
        _server.stop();
    }

    std::string url() const { return _server.url(); }

    // The next ingest answers get these statuses, in order; afterwards 200.
    void script_statuses(std::vector<int> statuses) {
        const std::lock_guard lock(_mutex);
        _statuses.assign(statuses.begin(), statuses.end());
    }

    // Every ingest answer from now on comes this long after its request: a slow server.
    void slow_ingest(std::chrono::milliseconds delay) {
        const std::lock_guard lock(_mutex);
        _ingest_delay = delay;
    }

    void hold_ingest() {
        const std::lock_guard lock(_mutex);
        _held = true;
    }

    void release_ingest() {
        {
            const std::lock_guard lock(_mutex);
            _held = false;
        }
        _changed.notify_all();
    }

    std::vector<Request> requests() const {
        const std::lock_guard lock(_mutex);
        return _requests;
    }

    std::vector<Request> ingests() const {
        std::vector<Request> found;
        for (auto& request : requests()) {
            if (request.path == "/ingest/race" || request.path == "/ingest/royale") {
                found.push_back(request);
            }
        }
        return found;
    }

    std::size_t pings() const {
        std::size_t n = 0;
        for (const auto& request : requests()) n += request.path == "/ingest/ping";
        return n;
    }

    bool wait_until(const std::function<bool(const std::vector<Request>&)>& condition,
                    std::chrono::milliseconds limit = WAIT_LIMIT) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return condition(_requests); });
    }

    bool wait_for_ingests(std::size_t n, std::chrono::milliseconds limit = WAIT_LIMIT) {
        return wait_until([&](const std::vector<Request>&) { return ingests_locked() >= n; },
                          limit);
    }

    // With a heartbeat on every pass, each ping marks the start of one pass: waiting for
    // n + 1 more pings means at least n whole passes have run since the call.
    bool wait_passes(std::size_t n, std::chrono::milliseconds limit = WAIT_LIMIT) {
        const std::size_t start = pings();
        return wait_until(
            [&](const std::vector<Request>&) { return pings_locked() >= start + n + 1; }, limit);
    }

private:
    void record(const httplib::Request& req) {
        {
            const std::lock_guard lock(_mutex);
            _requests.push_back({req.method, req.path, req.body});
        }
        _changed.notify_all();
    }

    void answer_ingest(httplib::Response& res) {
        std::unique_lock lock(_mutex);
        // Bounded, so that a forgotten release cannot hang the test run.
        _changed.wait_for(lock, 30s, [&] { return !_held; });
        if (_ingest_delay > 0ms) {
            const auto delay = _ingest_delay;
            lock.unlock();
            std::this_thread::sleep_for(delay);
            lock.lock();
        }
        int status = 200;
        if (!_statuses.empty()) {
            status = _statuses.front();
            _statuses.pop_front();
        }
        res.status = status;
        res.set_content(status < 400 ? R"({"entries_saved": 3})" : "{}", "application/json");
    }

    std::size_t ingests_locked() const {
        std::size_t n = 0;
        for (const auto& r : _requests) n += r.path == "/ingest/race" || r.path == "/ingest/royale";
        return n;
    }

    std::size_t pings_locked() const {
        std::size_t n = 0;
        for (const auto& r : _requests) n += r.path == "/ingest/ping";
        return n;
    }

    LocalServer _server;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Request> _requests;
    std::deque<int> _statuses;
    bool _held = false;
    std::chrono::milliseconds _ingest_delay{0};
};

// Writes game files the way a careful test must: each one whole into a staging folder
// beside the save folder, with a modification time one second after the last, then
// renamed into place, so the watcher never sees a half-written file and every write is a
// change whatever the file system's time resolution.
class GameFiles {
public:
    explicit GameFiles(std::filesystem::path folder)
        : _folder(std::move(folder)), _staging(_folder.parent_path() / "staging") {}

    const std::filesystem::path& folder() const { return _folder; }

    void write(std::string_view name, std::string_view text) {
        write_staged(name, text, next_time());
    }

    // Other bytes of the same size with the same modification time: not a change.
    void write_keeping_time(std::string_view name, std::string_view text) {
        write_staged(name, text, test::modified_time(_folder / name));
    }

    // The same bytes with a later modification time.
    void touch(std::string_view name) { test::set_modified_time(_folder / name, next_time()); }

    // A folder in place of a file: it exists but cannot be read as one.
    void make_unreadable(std::string_view name) {
        std::filesystem::create_directories(_staging / name);
        test::set_modified_time(_staging / name, next_time());
        std::filesystem::create_directories(_folder);
        move_into_place(name);
    }

private:
    // Windows refuses to replace a file that the watcher has open for reading at that moment;
    // the game's own writes meet the same, and a moment later the move goes through.
    void move_into_place(std::string_view name) {
        for (int attempt = 1;; ++attempt) {
            std::error_code error;
            std::filesystem::rename(_staging / name, _folder / name, error);
            if (!error) return;
            if (attempt == 100) throw std::filesystem::filesystem_error("rename", error);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void write_staged(std::string_view name, std::string_view text, test::FileTime time) {
        write_bytes(_staging / name, text);
        test::set_modified_time(_staging / name, time);
        std::filesystem::create_directories(_folder);
        move_into_place(name);
    }

    test::FileTime next_time() { return _base + std::chrono::seconds(++_step); }

    std::filesystem::path _folder;
    std::filesystem::path _staging;
    test::FileTime _base = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now() - std::chrono::hours(1));
    int _step = 0;
};

// A small race or royale CSV: a result with an id, or its summary with a status.
inline std::string result_csv(std::string_view snapshot_id) {
    return "snapshotid,name,points\r\n" + std::string(snapshot_id) + ",marble,10\r\n";
}

inline std::string summary_csv(std::string_view snapshot_id, std::string_view status = "final") {
    return "snapshotid,status\r\n" + std::string(snapshot_id) + "," + std::string(status) + "\r\n";
}

inline std::string legacy_csv(std::string_view name = "marble") {
    return "name,points\r\n" + std::string(name) + ",10\r\n";
}

// An outbox item as the pairing queues it for the race with this snapshot id.
inline Json race_item(std::string_view snapshot_id) {
    Json payload = Json::object();
    payload["streamer_username"] = "streamer";
    payload["csv_content"] = result_csv(snapshot_id);
    payload["summary_csv_content"] = summary_csv(snapshot_id);
    payload["map_csv_content"] = "";
    return Json{{"kind", "race"}, {"payload", payload}};
}

// Stops a watcher, lets go of it, and waits until its thread has let go too.
inline bool stop_and_wait_ended(std::shared_ptr<Watcher>& watcher,
                                std::chrono::milliseconds limit = WAIT_LIMIT) {
    if (!watcher) return true;
    std::weak_ptr<Watcher> alive = watcher;
    watcher->stop();
    watcher.reset();
    return eventually([&] { return alive.expired(); }, limit);
}

}  // namespace velmora::test::watch
