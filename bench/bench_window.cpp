// The window: start-up to the first painted frame, memory after idling with a watcher
// running, and CPU time while idle; then, each in a fresh process, the same idle figures
// with and without the tray icon, and the time from "Send pending results now" to the POST
// at the server. Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise; for
// a real tray icon run it under X with a tray host (QT_QPA_PLATFORM=xcb).

#include "capture/outbox.hpp"
#include "settings/config.hpp"
#include "ui/app.hpp"

#include <httplib.h>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Notes when the window has painted for the first time.
class PaintWatch : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }
};

void run_for(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

long smaps_kb(const char* field) {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            std::istringstream words(line.substr(std::string(field).size()));
            long kb = 0;
            words >> kb;
            return kb;
        }
    }
    return -1;
}

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

velmora::AppOptions options_in(const std::filesystem::path& dir) {
    velmora::AppOptions options;
    options.config_path = dir / "config.json";
    options.default_save_path = dir / "SaveGames";
    options.program_folder = dir / "program";
    options.resource_folder = dir;
    options.watcher.queue_path = dir / "outbox.json";
    options.watcher.program_folder = dir / "program";
    options.open_url = [](const QUrl&) { return true; };
    options.search_folder = [] { return velmora::SearchResult{}; };
    options.choose_folder = [](QWidget*, const QString&) { return QString(); };
    return options;
}

std::filesystem::path bench_dir(const char* name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     (std::string("velmora-bench-") + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "SaveGames");
    std::filesystem::create_directories(dir / "program");
    return dir;
}

void save_signed_in(const std::filesystem::path& dir, const std::string& url) {
    velmora::Json record = velmora::Json::object();
    record["server_url"] = url;
    record["twitch_login"] = "bench";
    record["save_folder"] = (dir / "SaveGames").string();
    velmora::save_cfg(record, dir / "config.json");
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// A signed-in window with a running watcher, idle, in a process of its own so that its
// memory is its own; `tray` adds the tray icon.
void idle_child(int argc, char** argv, const std::string& url, bool tray) {
    QApplication qt(argc, argv);
    const char* prefix = tray ? "tray" : "no_tray";
    const auto dir = bench_dir(prefix);
    save_signed_in(dir, url);
    velmora::AppOptions options = options_in(dir);
    options.tray = tray;
    auto* app = new velmora::App(options);
    app->start_shown(false);
    if (tray) {
        std::printf("tray_host_present: %s\n",
                    QSystemTrayIcon::isSystemTrayAvailable() ? "yes" : "no (icon not drawn)");
    }
    run_for(30s);
    std::printf("%s_idle_30s_pss: %.1f MB\n", prefix,
                static_cast<double>(smaps_kb("Pss:")) / 1024.0);
    std::fflush(stdout);
    const double before = cpu_seconds();
    run_for(60s);
    std::printf("%s_idle_cpu_per_hour: %.2f s\n", prefix, (cpu_seconds() - before) * 60.0);
    std::fflush(stdout);
    app->_on_close();
    std::filesystem::remove_all(dir);
    std::_Exit(0);
}

// "Send pending results now" against a server that answers every ingest with 503, so the
// result keeps waiting and every click sends it once more. The watcher keeps the program's
// 2-second poll and 20-second periodic flush.
void send_now_child(int argc, char** argv) {
    QApplication qt(argc, argv);
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    httplib::Server server;
    server.Post(R"(/ingest/(race|royale))", [&](const httplib::Request&, httplib::Response& res) {
        {
            const std::lock_guard lock(mutex);
            arrivals.push_back(Clock::now());
        }
        res.status = 503;
        res.set_content("{}", "application/json");
    });
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const auto arrived = [&] {
        const std::lock_guard lock(mutex);
        return arrivals.size();
    };

    const auto dir = bench_dir("send-now");
    save_signed_in(dir, "http://127.0.0.1:" + std::to_string(port));
    velmora::Json payload = velmora::Json::object();
    payload["streamer_username"] = "bench";
    payload["csv_content"] = "snapshotid,name\r\nS1,marble\r\n";
    payload["summary_csv_content"] = "snapshotid,status\r\nS1,final\r\n";
    payload["map_csv_content"] = "";
    std::ofstream(dir / "outbox.json", std::ios::binary)
        << velmora::outbox_file_text({velmora::Json{{"kind", "race"}, {"payload", payload}}});

    velmora::AppOptions options = options_in(dir);
    options.tray = true;
    auto* app = new velmora::App(options);
    app->start_shown(false);
    // The start sequence's own flush first.
    while (arrived() < 1) run_for(10ms);
    run_for(500ms);

    std::vector<double> latencies;
    int missed = 0;
    for (int i = 0; i < 30; ++i) {
        const std::size_t before = arrived();
        const auto clicked = Clock::now();
        app->_send_now_action->trigger();
        const auto deadline = clicked + 2s;
        while (arrived() == before && Clock::now() < deadline) run_for(1ms);
        if (arrived() == before) {
            ++missed;  // clicked while a periodic flush ran: that flush was the send
        } else {
            const std::lock_guard lock(mutex);
            latencies.push_back(
                std::chrono::duration<double, std::milli>(arrivals[before] - clicked).count());
        }
        run_for(200ms);  // the 503 is handled and the flush is over
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("send_now_to_post_median: %.1f ms\n", median(latencies));
    std::printf("send_now_to_post_max: %.1f ms\n", latencies.empty() ? -1.0 : latencies.back());
    std::printf("send_now_clicks: %zu sent, %d during a running flush\n", latencies.size(), missed);
    std::fflush(stdout);
    app->_on_close();
    server.stop();
    serving.join();
    std::filesystem::remove_all(dir);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // A loopback server that answers every call the window and the watcher make, in a
    // process of its own so that its work is not counted as the window's.
    int port_pipe[2];
    if (::pipe(port_pipe) != 0) return 1;
    const pid_t server_pid = ::fork();
    if (server_pid == 0) {
        httplib::Server server;
        server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
            if (req.path.find("obs-stats") != std::string::npos) {
                res.set_content(
                    R"({"total_pts": 1, "pts_today": 0, "world_records": 0, "avg_ppr": 0})",
                    "application/json");
            } else if (req.path == "/admin/season/active") {
                res.set_content(R"({"season": {"name": "S"}})", "application/json");
            } else {
                res.set_content(
                    R"({"chat_active": true, "token_linked": true, "version": "0.5.6.0"})",
                    "application/json");
            }
        });
        server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        const int bound = server.bind_to_any_port("127.0.0.1");
        [[maybe_unused]] const auto written = ::write(port_pipe[1], &bound, sizeof bound);
        server.listen_after_bind();
        std::_Exit(0);
    }
    int port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    // Fresh processes, one after the other, before this one starts Qt.
    for (const int child : {0, 1, 2}) {
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (child == 2) send_now_child(argc, argv);
            idle_child(argc, argv, url, child == 1);
        }
        ::waitpid(pid, nullptr, 0);
    }

    QApplication qt(argc, argv);

    const auto dir = std::filesystem::temp_directory_path() /
                     ("velmora-bench-window-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "SaveGames");
    std::filesystem::create_directories(dir / "program");
    velmora::Json record = velmora::Json::object();
    record["server_url"] = url;
    velmora::save_cfg(record, dir / "config.json");

    // Start-up to the first painted window, ten times.
    std::vector<double> startup_ms;
    for (int i = 0; i < 10; ++i) {
        PaintWatch watch;
        const auto begin = Clock::now();
        auto* app = new velmora::App(options_in(dir));
        app->installEventFilter(&watch);
        app->show();
        while (!watch.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        startup_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        app->_on_close();
        delete app;
        QCoreApplication::processEvents();
    }
    std::sort(startup_ms.begin(), startup_ms.end());
    std::printf("startup_to_first_paint_median: %.1f ms\n", (startup_ms[4] + startup_ms[5]) / 2.0);

    // A window nobody signed in to: no watcher, no chat checks.
    {
        auto* quiet = new velmora::App(options_in(dir));
        quiet->show();
        run_for(5s);
        const double before = cpu_seconds();
        run_for(30s);
        std::printf("idle_no_watcher_cpu_per_hour: %.2f s\n", (cpu_seconds() - before) * 120.0);
        quiet->_on_close();
        delete quiet;
    }

    // A signed-in window with a running watcher, left idle.
    record["twitch_login"] = "bench";
    record["save_folder"] = (dir / "SaveGames").string();
    velmora::save_cfg(record, dir / "config.json");
    auto* app = new velmora::App(options_in(dir));
    app->show();
    run_for(30s);
    std::printf("idle_30s_rss: %.1f MB\n", static_cast<double>(smaps_kb("Rss:")) / 1024.0);
    std::printf("idle_30s_pss: %.1f MB\n", static_cast<double>(smaps_kb("Pss:")) / 1024.0);
    std::fflush(stdout);

    const double cpu_before = cpu_seconds();
    run_for(60s);
    const double cpu = cpu_seconds() - cpu_before;
    std::printf("idle_60s_cpu: %.3f s\n", cpu);
    std::printf("idle_cpu_per_hour: %.2f s\n", cpu * 60.0);

    app->_on_close();
    ::kill(server_pid, SIGTERM);
    ::waitpid(server_pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    std::fflush(stdout);
    // The stopping watcher is not waited for.
    std::quick_exit(0);
}
