#include "ui/platform.hpp"

#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace velmora {
namespace {

int g_signal_fds[2] = {-1, -1};

extern "C" void on_end_signal(int) {
    // Only async-signal-safe work here: the UI thread reads the byte and closes the window.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signal_fds[0], &byte, 1);
}

}  // namespace

void install_close_request_handler(QWidget* window) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fds) != 0) return;
    for (const int fd : g_signal_fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    auto* notifier = new QSocketNotifier(g_signal_fds[1], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window,
                     [window = QPointer<QWidget>(window)] {
                         char buffer[16];
                         while (::read(g_signal_fds[1], buffer, sizeof buffer) > 0) {
                         }
                         if (window) window->close();
                     });

    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

// Only the Windows installer looks for the mark.
void hold_running_mark() {}

}  // namespace velmora
