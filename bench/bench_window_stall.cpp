// Longest stall of the window's event loop while the server cannot be reached: its address
// takes connections and never answers, so every request waits for its whole time-out.
#include "settings/config.hpp"
#include "ui/app.hpp"
#include "ui/qt_text.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int PROBE_MS = 10;

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;

    // Connections complete in the listen backlog and are never accepted or answered.
    QTcpServer hanging;
    if (!hanging.listen(QHostAddress::LocalHost, 0)) return 1;
    hanging.pauseAccepting();

    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    const std::filesystem::path base = velmora::path_from_text(dir.path());
    std::filesystem::create_directories(base / "SaveGames");
    velmora::Json cfg{{"server_url", "http://127.0.0.1:" + std::to_string(hanging.serverPort())},
                      {"save_folder", (base / "SaveGames").string()},
                      {"twitch_login", "bench"}};
    velmora::AppOptions options;
    options.config_path = base / "config.json";
    options.default_save_path = base / "missing";
    options.program_folder = base;
    options.resource_folder = base;
    options.watcher.queue_path = base / "outbox.json";
    options.watcher.program_folder = base;
    options.open_url = [](const QUrl&) { return true; };
    velmora::save_cfg(cfg, options.config_path);

    velmora::App app(options);
    app.show();

    qint64 longest = 0;
    int checks = 0;
    bool was_in_flight = false;
    QElapsedTimer clock;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 late = clock.restart() - PROBE_MS;
        longest = std::max(longest, late);
        if (app._connect_in_flight && !was_in_flight) ++checks;
        was_in_flight = app._connect_in_flight;
    });
    QTimer::singleShot(seconds * 1000, &application, &QApplication::quit);
    clock.start();
    probe.start(PROBE_MS);
    application.exec();

    std::printf("window_longest_stall_server_unreachable: %lld ms\n",
                static_cast<long long>(longest));
    std::printf("window_server_checks_during_outage: %d count\n", checks);
    std::printf("window_outage_seconds: %d s\n", seconds);
    return 0;
}
