// The watcher end to end against a server on 127.0.0.1 (Linux: fork, getrusage, /proc):
//   (a) latency from a final summary on disk to its POST at the server, default timings;
//   (b) a flush of 500 outbox items of 100 KB: time, bytes written, peak memory, and the
//       same 500 POSTs alone;
//   (c) CPU time of an idle watcher over 60 s of default polling, per hour.
// Each part runs in a child process of its own, so that peak memory and CPU are its own.

#include "capture/outbox.hpp"
#include "capture/watcher.hpp"
#include "service/endpoints.hpp"
#include "settings/json_text.hpp"

#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

constexpr auto LIMIT = std::chrono::seconds(60);

struct Folder {
    fs::path path;
    explicit Folder(const std::string& name)
        : path(fs::temp_directory_path() /
               ("velmora-bench-capture-" + name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Written whole beside the save folder, then renamed in: the watcher never sees half a file.
void put_file(const fs::path& folder, const std::string& name, const std::string& text) {
    const fs::path staging = folder.parent_path() / ("staging-" + name);
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(staging, folder / name);
}

// Counts what the watcher reports, and lets the bench wait for a count. Shared with the
// sink, which refresh workers may still call after a part is over.
class Log {
public:
    static EventSink sink_of(const std::shared_ptr<Log>& log) {
        return [log](const std::string& message, const std::string&) {
            {
                const std::lock_guard lock(log->_mutex);
                ++log->_counts[message];
            }
            log->_changed.notify_all();
        };
    }
    bool wait_for(const std::string& message, int count) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, LIMIT, [&] { return _counts[message] >= count; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<std::string, int> _counts;
};

// The server's side: answers every ingest with 200 and notes when each arrived.
class Server {
public:
    Server() {
        _http.Post("/ingest/ping", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        _http.Post(R"(/ingest/(race|royale))",
                   [this](const httplib::Request&, httplib::Response& res) {
                       {
                           const std::lock_guard lock(_mutex);
                           _arrivals.push_back(Clock::now());
                       }
                       _changed.notify_all();
                       res.set_content(R"({"entries_saved": 3})", "application/json");
                   });
        _http.Get(R"(/leaderboard/streamers/[^/]+/obs-stats)",
                  [](const httplib::Request&, httplib::Response& res) {
                      res.set_content(R"({"total_pts": 1})", "application/json");
                  });
        _port = _http.bind_to_any_port("127.0.0.1");
    }
    ~Server() {
        _http.stop();
        if (_thread.joinable()) _thread.join();
    }
    void run_here() { _http.listen_after_bind(); }
    void start() {
        _thread = std::thread([this] { run_here(); });
        while (!_http.is_running()) std::this_thread::yield();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    bool wait_for_arrivals(std::size_t n, Clock::time_point& last) {
        std::unique_lock lock(_mutex);
        if (!_changed.wait_for(lock, LIMIT, [&] { return _arrivals.size() >= n; })) return false;
        last = _arrivals[n - 1];
        return true;
    }

private:
    httplib::Server _http;
    std::thread _thread;
    int _port = 0;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Clock::time_point> _arrivals;
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double peak_resident_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// A counter of /proc/self/io ("wchar": bytes handed to write calls; "write_bytes": bytes
// sent to the storage layer).
long long proc_io(const std::string& name) {
    std::ifstream in("/proc/self/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value) {
        if (key == name + ":") return value;
    }
    return -1;
}

// Run time of every live thread of this process, in nanoseconds, by thread id.
std::map<std::string, long long> thread_runtimes() {
    std::map<std::string, long long> runtimes;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "schedstat");
        long long nanoseconds = 0;
        if (in >> nanoseconds) runtimes[task.path().filename().string()] = nanoseconds;
    }
    return runtimes;
}

std::string result_csv(const std::string& id) {
    return "snapshotid,name,points\r\n" + id + ",marble,10\r\n";
}

std::string summary_csv(const std::string& id) {
    return "snapshotid,status\r\n" + id + ",final\r\n";
}

WatcherOptions places(const Folder& folder) {
    WatcherOptions options;  // default timings
    options.queue_path = folder.path / "Velmora" / "outbox.json";
    options.program_folder = folder.path / "program";
    fs::create_directories(options.program_folder);
    return options;
}

// (a)
int latency() {
    Folder folder("latency");
    const fs::path save = folder.path / "SaveGames";
    fs::create_directories(save);
    Server server;
    server.start();
    auto log = std::make_shared<Log>();
    auto watcher = Watcher::create(save, server.url(), "bench", Log::sink_of(log), places(folder));
    watcher->start();
    // Past the start snapshot: a result written before it would not be new.
    if (!log->wait_for("⚠ No race/royale result files in this folder yet.", 1)) return 1;

    constexpr int RESULTS = 20;
    std::vector<double> latencies;
    for (int i = 1; i <= RESULTS; ++i) {
        const std::string id = std::string("R").append(std::to_string(i));
        put_file(save, "LastSeasonRace.csv", result_csv(id));
        if (!log->wait_for("Race captured — waiting for its matching final summary…", i)) {
            std::fprintf(stderr, "result %d was not seen\n", i);
            return 1;
        }
        put_file(save, "LastSeasonRaceSummary.csv", summary_csv(id));
        const auto written = Clock::now();
        Clock::time_point arrived;
        if (!server.wait_for_arrivals(static_cast<std::size_t>(i), arrived)) {
            std::fprintf(stderr, "result %d did not arrive\n", i);
            return 1;
        }
        latencies.push_back(duration<double, std::milli>(arrived - written).count());
    }
    watcher->stop();

    std::sort(latencies.begin(), latencies.end());
    const double median = (latencies[RESULTS / 2 - 1] + latencies[RESULTS / 2]) / 2;
    std::printf("summary_to_post_latency_median: %.0f ms\n", median);
    std::printf("summary_to_post_latency_max: %.0f ms\n", latencies.back());
    // The summary goes down right after the pass that saw the result, so each latency is
    // one poll interval plus what the watcher and the POST add.
    std::printf("summary_to_post_added_median: %.1f ms\n",
                median - static_cast<double>(POLL_INTERVAL.count()));
    std::printf("summary_to_post_added_max: %.1f ms\n",
                latencies.back() - static_cast<double>(POLL_INTERVAL.count()));
    return 0;
}

// (b)
int flush_500() {
    constexpr int ITEMS = 500;
    constexpr std::size_t ITEM_BYTES = 100 * 1024;
    Folder folder("flush");
    Server server;
    server.start();

    std::string csv = "snapshotid,name,points\r\n";
    for (int row = 0; csv.size() < ITEM_BYTES; ++row) {
        csv += "S,player" + std::to_string(row) + ",10\r\n";
    }
    csv.resize(ITEM_BYTES);
    std::vector<Json> items;
    for (int i = 0; i < ITEMS; ++i) {
        Json payload = Json::object();
        payload["streamer_username"] = "bench";
        payload["csv_content"] = "snapshotid,x\r\nS" + std::to_string(i) + ",1\r\n" + csv;
        payload["summary_csv_content"] = "";
        payload["map_csv_content"] = "";
        items.push_back(Json{{"kind", "race"}, {"payload", payload}});
    }

    // The same 500 POSTs alone, for comparison.
    const auto posts_started = Clock::now();
    for (const Json& item : items) {
        if (post_ingest(server.url(), "race", item["payload"]).status != 200) {
            std::fprintf(stderr, "a POST failed\n");
            return 1;
        }
    }
    const double posts_seconds = duration<double>(Clock::now() - posts_started).count();

    const WatcherOptions options = places(folder);
    fs::create_directories(options.queue_path.parent_path());
    const std::string file_text = outbox_file_text(items);
    {
        std::ofstream out(options.queue_path, std::ios::binary | std::ios::trunc);
        out << file_text;
    }
    // What the flush writes: the whole outbox again after every removal, 499 items down to 0.
    const double item_text = static_cast<double>(file_text.size() - 2 - 2 * (ITEMS - 1)) / ITEMS;
    double outbox_bytes = 0;
    for (int left = ITEMS - 1; left >= 0; --left) {
        outbox_bytes += left == 0 ? 2 : 2 + left * item_text + 2.0 * (left - 1);
    }
    items.clear();
    items.shrink_to_fit();

    auto log = std::make_shared<Log>();
    const auto load_started = Clock::now();
    auto watcher = Watcher::create(folder.path / "SaveGames", server.url(), "bench",
                                   Log::sink_of(log), options);
    const double load_ms = duration<double, std::milli>(Clock::now() - load_started).count();

    const long long wchar_before = proc_io("wchar");
    const long long storage_before = proc_io("write_bytes");
    const auto flush_started = Clock::now();
    watcher->_flush_outbox();
    const double flush_seconds = duration<double>(Clock::now() - flush_started).count();
    const long long wchar = proc_io("wchar") - wchar_before;
    const long long storage = proc_io("write_bytes") - storage_before;

    std::ifstream left(options.queue_path, std::ios::binary);
    std::stringstream rest;
    rest << left.rdbuf();
    if (rest.str() != "[]") {
        std::fprintf(stderr, "the outbox was not emptied\n");
        return 1;
    }
    std::printf("outbox_load_500x100kb: %.0f ms\n", load_ms);
    std::printf("flush_500x100kb_wall: %.2f s\n", flush_seconds);
    std::printf("flush_500x100kb_posts_alone: %.2f s\n", posts_seconds);
    std::printf("flush_500x100kb_outbox_bytes_written: %.0f MB\n", outbox_bytes / 1e6);
    std::printf("flush_500x100kb_write_call_bytes: %.0f MB\n", static_cast<double>(wchar) / 1e6);
    std::printf("flush_500x100kb_storage_bytes: %.0f MB\n", static_cast<double>(storage) / 1e6);
    std::printf("flush_500x100kb_peak_resident: %.0f MB\n", peak_resident_mb());
    return 0;
}

// (c) The server runs in a process of its own, so only the watcher's CPU is counted.
int idle_cpu(int heartbeat_passes, const char* name) {
    Folder folder("idle");
    const fs::path save = folder.path / "SaveGames";
    fs::create_directories(save);
    for (const auto name :
         {"LastSeasonRace.csv", "LastSeasonRaceSummary.csv", "LastSeasonRoyale.csv",
          "LastSeasonRoyaleSummary.csv", "LastCustomRaceMapPlayed.csv"}) {
        put_file(save, name, result_csv("OLD"));
    }
    Server server;
    const pid_t server_process = fork();
    if (server_process == 0) {
        server.run_here();
        _exit(0);
    }
    auto log = std::make_shared<Log>();
    WatcherOptions options = places(folder);
    options.heartbeat_passes = heartbeat_passes;
    auto watcher = Watcher::create(save, server.url(), "bench", Log::sink_of(log), options);
    watcher->start();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the start sequence

    constexpr double WINDOW = 60.0;
    const double before = cpu_seconds();
    const auto threads_before = thread_runtimes();
    std::this_thread::sleep_for(duration<double>(WINDOW));
    const double used = cpu_seconds() - before;
    long long threads_used = 0;
    for (const auto& [tid, nanoseconds] : thread_runtimes()) {
        const auto was = threads_before.find(tid);
        const long long delta = nanoseconds - (was == threads_before.end() ? 0 : was->second);
        std::fprintf(stderr, "thread %s: %.3f ms\n", tid.c_str(), delta / 1e6);
        threads_used += delta;
    }
    watcher->stop();
    kill(server_process, SIGTERM);
    waitpid(server_process, nullptr, 0);

    std::printf("%s_60s: %.4f s\n", name, used);
    std::printf("%s_per_hour: %.3f s\n", name, used * 3600.0 / WINDOW);
    std::printf("%s_scheduler_runtime_per_hour: %.3f s\n", name,
                static_cast<double>(threads_used) / 1e9 * 3600.0 / WINDOW);
    return 0;
}

int in_child(const std::function<int()>& part) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int code = part();
        std::fflush(stdout);
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    int failures = 0;
    if (only.empty() || only == "latency") failures += in_child(latency) != 0;
    if (only.empty() || only == "flush") failures += in_child(flush_500) != 0;
    if (only.empty() || only == "idle") {
        failures += in_child([] { return idle_cpu(HEARTBEAT_PASSES, "idle_watcher_cpu"); }) != 0;
    }
    // Where the idle time goes: the same without heartbeats.
    if (only == "idle-parts") {
        failures += in_child([] { return idle_cpu(1 << 30, "idle_watcher_cpu_no_heartbeat"); });
    }
    return failures == 0 ? 0 : 1;
}
