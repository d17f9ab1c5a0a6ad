// The watcher end to end against a server on 127.0.0.1 (Linux: fork, getrusage, /proc):
//   (a) latency from a final summary on disk to its POST at the server, default timings;
//   (b) 500 race results of 100 KB queued while the server is down, then delivered once it
//       is up: flush time, bytes written, the program's peak memory, next to the same 500
//       POSTs alone and the same file writes with the same syncs alone;
//   (c) CPU time of an idle watcher over 60 s of default polling, per hour.
// Each part runs in a child process of its own, so that peak memory and CPU are its own.

#include "capture/first_csv_row.hpp"
#include "capture/outbox.hpp"
#include "capture/watcher.hpp"
#include "service/endpoints.hpp"
#include "settings/file_io.hpp"
#include "settings/json_text.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// (b) 500 results queued while the server is down, then delivered once it is up.

// 500 by default; fewer on request, where a slow disk would make 500 take hours.
int flush_items = 500;
const pid_t bench_process = ::getpid();
constexpr std::size_t RESULT_BYTES = 100 * 1024;

// A race file the way the game writes one: a header, then a row per marble with names
// (now and then with accents or an emoji), points, times and skins, CR LF line ends.
// Appended rather than "S" + to_string(): GCC 12 warns falsely (-Wrestrict) on that.
std::string snapshot_of(int number) {
    return std::string("S").append(std::to_string(number));
}

std::string race_result_csv(int number) {
    const std::string id = snapshot_of(number);
    std::string csv =
        "SnapshotId,Rank,UserName,DisplayName,Points,FinishTime,Skin,Team,Eliminated,BestLap\r\n";
    csv.reserve(RESULT_BYTES + 200);
    for (int row = 1; csv.size() < RESULT_BYTES; ++row) {
        const int seed = (row * 7919 + number * 104729) % 100003;
        csv += id + "," + std::to_string(row) + ",racer_" + std::to_string(seed) + "," +
               (row % 25 == 0 ? "Zo\xC3\xAB \xF0\x9F\x8E\xAE " : "Marble Racer ") +
               std::to_string(seed % 977) + "," + std::to_string(1000 / row) + "," +
               std::to_string(30 + seed % 90) + "." + std::to_string(seed % 1000) + ",skin_" +
               std::to_string(seed % 61) + ",Team " + std::to_string(seed % 12) + "," +
               (row % 3 == 0 ? "true" : "false") + "," + std::to_string(seed % 60) + ".5\r\n";
    }
    return csv;
}

std::string race_summary_csv(int number) {
    std::string csv = "SnapshotId,Status,Map,Players,Duration,Season\r\n";
    csv += snapshot_of(number) + ",final,Sky Loop," + std::to_string(900 + number % 100) +
           ",184.2,7\r\n";
    return csv;
}

// Holds a free port on 127.0.0.1 without listening: connecting to it is refused, as a
// server that is down refuses, until the server takes the port over.
class ReservedPort {
public:
    ReservedPort() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("reserving a port");
            std::exit(1);
        }
        _port = ntohs(address.sin_port);
    }
    ~ReservedPort() { release(); }
    void release() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

// VmHWM of this process, in bytes: the most resident memory it has had.
double peak_resident_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    }
    return -1;
}

fs::path full_outbox_copy() {
    return fs::temp_directory_path() /
           ("velmora-bench-capture-full-outbox-" + std::to_string(bench_process) + ".json");
}

// The program's side: queues with the server down, says so on `queued`, waits for a byte
// on `up`, then flushes. Everything it holds is its own, so its peak is the program's.
int flush_program(const std::string& url, int queued_pipe, int up_pipe) {
    Folder folder("flush");
    const fs::path save = folder.path / "SaveGames";
    fs::create_directories(save);
    const WatcherOptions options = places(folder);
    auto log = std::make_shared<Log>();
    auto watcher = Watcher::create(save, url, "bench", Log::sink_of(log), options);
    put_file(save, "LastCustomRaceMapPlayed.csv", "Map,Author\r\nSky Loop,Ann\r\n");

    // As a pass that paired a result does it: queue (saved at once), then one flush attempt.
    const auto queue_started = Clock::now();
    for (int i = 1; i <= flush_items; ++i) {
        put_file(save, "LastSeasonRace.csv", race_result_csv(i));
        put_file(save, "LastSeasonRaceSummary.csv", race_summary_csv(i));
        if (watcher->_try_queue_result("race") != PairingOutcome::queued) {
            std::fprintf(stderr, "result %d was not queued\n", i);
            return 1;
        }
        watcher->_flush_outbox();
    }
    const double queue_seconds = duration<double>(Clock::now() - queue_started).count();
    const auto outbox_size = static_cast<double>(fs::file_size(options.queue_path));
    // Kept for the restart part, which loads a full outbox.
    fs::copy_file(options.queue_path, full_outbox_copy(), fs::copy_options::overwrite_existing);
    const double peak_queued = peak_resident_bytes();

    char signal = 'q';
    if (::write(queued_pipe, &signal, 1) != 1 || ::read(up_pipe, &signal, 1) != 1) return 1;

    const long long wchar_before = proc_io("wchar");
    const long long storage_before = proc_io("write_bytes");
    const auto flush_started = Clock::now();
    watcher->_flush_outbox();
    const double flush_seconds = duration<double>(Clock::now() - flush_started).count();
    const long long wchar = proc_io("wchar") - wchar_before;
    const long long storage = proc_io("write_bytes") - storage_before;
    const double peak = peak_resident_bytes();

    std::string rest;
    std::ifstream(options.queue_path, std::ios::binary) >> rest;
    if (rest != "[]") {
        std::fprintf(stderr, "the outbox was not emptied\n");
        return 1;
    }
    std::printf("flush_items: %d\n", flush_items);
    std::printf("queue_x100kb_server_down: %.2f s\n", queue_seconds);
    std::printf("outbox_file_x100kb: %.1f MB\n", outbox_size / 1e6);
    std::printf("flush_x100kb_wall: %.2f s\n", flush_seconds);
    std::printf("flush_x100kb_write_call_bytes: %.0f MB\n", static_cast<double>(wchar) / 1e6);
    std::printf("flush_x100kb_storage_bytes: %.0f MB\n", static_cast<double>(storage) / 1e6);
    std::printf("flush_x100kb_peak_resident_while_queueing: %.0f MB\n", peak_queued / 1e6);
    std::printf("flush_x100kb_peak_resident: %.0f MB\n", peak / 1e6);
    std::printf("flush_x100kb_peak_per_outbox_file: %.2f\n", peak / outbox_size);
    return 0;
}

// The snapshot ids in the order their POSTs arrived.
class OrderServer {
public:
    explicit OrderServer(int port) : _port(port) {
        _http.Post(R"(/ingest/(race|royale))", [this](const httplib::Request& req,
                                                      httplib::Response& res) {
            const auto body = parse_json(req.body);
            std::string id;
            if (body && body->contains("csv_content")) {
                id = record_value(first_csv_row((*body)["csv_content"].get<std::string>()),
                                  "snapshotid");
            }
            {
                const std::lock_guard lock(_mutex);
                _ids.push_back(id);
            }
            res.set_content(R"({"entries_saved": 3})", "application/json");
        });
        _http.Get(R"(/leaderboard/streamers/[^/]+/obs-stats)",
                  [](const httplib::Request&, httplib::Response& res) {
                      res.set_content(R"({"total_pts": 1})", "application/json");
                  });
        _http.Post("/ingest/ping", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
    }
    ~OrderServer() {
        _http.stop();
        if (_thread.joinable()) _thread.join();
    }
    void start() {
        if (!_http.bind_to_port("127.0.0.1", _port)) {
            std::fprintf(stderr, "the server could not take its port\n");
            std::exit(1);
        }
        _thread = std::thread([this] { _http.listen_after_bind(); });
        while (!_http.is_running()) std::this_thread::yield();
    }
    std::vector<std::string> ids() {
        const std::lock_guard lock(_mutex);
        return _ids;
    }

private:
    httplib::Server _http;
    int _port;
    std::thread _thread;
    std::mutex _mutex;
    std::vector<std::string> _ids;
};

int flush_all() {
    ReservedPort port;
    const std::string url = "http://127.0.0.1:" + std::to_string(port.port());
    int queued[2];
    int up[2];
    if (::pipe(queued) != 0 || ::pipe(up) != 0) return 1;
    std::fflush(stdout);
    const pid_t program = fork();
    if (program == 0) {
        port.release();
        const int code = flush_program(url, queued[1], up[0]);
        std::fflush(stdout);
        _exit(code);
    }
    char signal = 0;
    if (::read(queued[0], &signal, 1) != 1) {
        waitpid(program, nullptr, 0);
        return 1;
    }
    port.release();
    OrderServer server(port.port());
    server.start();
    signal = 'u';
    if (::write(up[1], &signal, 1) != 1) return 1;
    int status = 0;
    waitpid(program, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;

    const std::vector<std::string> ids = server.ids();
    int in_order = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == snapshot_of(static_cast<int>(i) + 1)) ++in_order;
    }
    std::printf("flush_x100kb_delivered: %zu\n", ids.size());
    std::printf("flush_x100kb_delivered_in_order: %d\n", in_order);
    if (ids.size() != static_cast<std::size_t>(flush_items) || in_order != flush_items) {
        std::fprintf(stderr, "not every result arrived once, oldest first\n");
        return 1;
    }
    return 0;
}

// A restart with the full outbox: a new process builds its watcher, which loads the file.
int restart_load() {
    Folder folder("restart");
    const WatcherOptions options = places(folder);
    fs::create_directories(options.queue_path.parent_path());
    fs::rename(full_outbox_copy(), options.queue_path);
    const auto size = static_cast<double>(fs::file_size(options.queue_path));
    auto log = std::make_shared<Log>();
    const auto started = Clock::now();
    auto watcher = Watcher::create(folder.path / "SaveGames", "http://127.0.0.1:9", "bench",
                                   Log::sink_of(log), options);
    const double load_ms = duration<double, std::milli>(Clock::now() - started).count();
    const double peak = peak_resident_bytes();
    std::printf("restart_load_x100kb: %.0f ms\n", load_ms);
    std::printf("restart_load_x100kb_peak_resident: %.0f MB\n", peak / 1e6);
    std::printf("restart_load_x100kb_peak_per_outbox_file: %.2f\n", peak / size);
    return 0;
}

// The same 500 POSTs alone, one at a time, against the same kind of server.
int posts_alone() {
    ReservedPort port;
    port.release();
    OrderServer server(port.port());
    server.start();
    const std::string url = "http://127.0.0.1:" + std::to_string(port.port());
    const auto started = Clock::now();
    for (int i = 1; i <= flush_items; ++i) {
        Json payload = Json::object();
        payload["streamer_username"] = "bench";
        payload["csv_content"] = race_result_csv(i);
        payload["summary_csv_content"] = race_summary_csv(i);
        payload["map_csv_content"] = "Map,Author\r\nSky Loop,Ann\r\n";
        if (post_ingest(url, "race", payload).status != 200) {
            std::fprintf(stderr, "a POST failed\n");
            return 1;
        }
    }
    std::printf("flush_x100kb_posts_alone: %.2f s\n",
                duration<double>(Clock::now() - started).count());
    return 0;
}

// The same bytes with the same syncs: the whole file, 499 items down to none, each written
// to a temporary file, flushed to disk and moved over the outbox.
int writes_alone() {
    Folder folder("writes");
    std::vector<std::string> texts;
    for (int i = 1; i <= flush_items; ++i) {
        Json payload = Json::object();
        payload["streamer_username"] = "bench";
        payload["csv_content"] = race_result_csv(i);
        payload["summary_csv_content"] = race_summary_csv(i);
        payload["map_csv_content"] = "Map,Author\r\nSky Loop,Ann\r\n";
        texts.push_back(to_compact_text(Json{{"kind", "race"}, {"payload", std::move(payload)}}));
    }
    // Every file of the flush is a tail of this one text, behind a "[" put in place of the
    // blank before it: no copy between the writes.
    std::string whole = "[";
    std::vector<std::size_t> starts;
    for (const std::string& text : texts) {
        if (whole.size() > 1) whole += ", ";
        starts.push_back(whole.size());
        whole += text;
    }
    whole += "]";
    texts.clear();
    const fs::path target = folder.path / "outbox.json";
    const fs::path temp = folder.path / "outbox.tmp";
    const long long storage_before = proc_io("write_bytes");
    double bytes = 0;
    const auto started = Clock::now();
    for (std::size_t removed = 1; removed <= starts.size(); ++removed) {
        std::string_view text = "[]";
        if (removed < starts.size()) {
            whole[starts[removed] - 1] = '[';
            text = std::string_view(whole).substr(starts[removed] - 1);
        }
        bytes += static_cast<double>(text.size());
        if (auto error = write_file_replacing(target, temp, text)) {
            std::fprintf(stderr, "write failed: %s\n", error->description.c_str());
            return 1;
        }
    }
    std::printf("flush_x100kb_writes_alone: %.2f s\n",
                duration<double>(Clock::now() - started).count());
    std::printf("flush_x100kb_writes_alone_bytes: %.0f MB\n", bytes / 1e6);
    std::printf("flush_x100kb_writes_alone_storage_bytes: %.0f MB\n",
                static_cast<double>(proc_io("write_bytes") - storage_before) / 1e6);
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
    if (only.empty() || only == "flush") {
        if (argc > 2) flush_items = std::max(1, std::atoi(argv[2]));
        failures += in_child(flush_all) != 0;
        failures += in_child(restart_load) != 0;
        failures += in_child(posts_alone) != 0;
        failures += in_child(writes_alone) != 0;
    }
    if (only.empty() || only == "idle") {
        failures += in_child([] { return idle_cpu(HEARTBEAT_PASSES, "idle_watcher_cpu"); }) != 0;
    }
    // Where the idle time goes: the same without heartbeats.
    if (only == "idle-parts") {
        failures += in_child([] { return idle_cpu(1 << 30, "idle_watcher_cpu_no_heartbeat"); });
    }
    return failures == 0 ? 0 : 1;
}
