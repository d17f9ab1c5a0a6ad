// The window: start-up to the first painted frame, memory after idling with a watcher
// running, and CPU time while idle. Runs on the offscreen platform.

#include "settings/config.hpp"
#include "ui/app.hpp"

#include <httplib.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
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
