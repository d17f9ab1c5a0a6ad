#include "ui/close_requests.hpp"

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <csignal>

namespace velmora {
namespace {

constexpr std::array<int, 3> END_SIGNALS = {SIGTERM, SIGINT, SIGHUP};

int g_signal_fds[2] = {-1, -1};

extern "C" void on_end_signal(int) {
    // Only async-signal-safe work here: the UI thread reads the byte and runs the close.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signal_fds[0], &byte, 1);
}

}  // namespace

struct CloseRequests::Impl {
    std::function<void()> close;
    std::unique_ptr<QSocketNotifier> notifier;
    std::array<struct sigaction, END_SIGNALS.size()> previous{};
    QMetaObject::Connection session;
};

CloseRequests::CloseRequests(std::function<void()> close, const QString&)
    : _impl(std::make_unique<Impl>()) {
    _impl->close = std::move(close);
    Impl* impl = _impl.get();
    // Log-out through a session manager asks the program to save first; the close does that.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        impl->session = QObject::connect(app, &QGuiApplication::commitDataRequest,
                                         [impl](QSessionManager&) { impl->close(); });
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fds) != 0) return;
    for (const int fd : g_signal_fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    impl->notifier = std::make_unique<QSocketNotifier>(g_signal_fds[1], QSocketNotifier::Read);
    QObject::connect(impl->notifier.get(), &QSocketNotifier::activated, [impl] {
        char buffer[16];
        while (::read(g_signal_fds[1], buffer, sizeof buffer) > 0) {
        }
        impl->close();
    });

    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < END_SIGNALS.size(); ++i) {
        ::sigaction(END_SIGNALS[i], &action, &impl->previous[i]);
    }
}

CloseRequests::~CloseRequests() {
    QObject::disconnect(_impl->session);
    if (!_impl->notifier) return;
    for (std::size_t i = 0; i < END_SIGNALS.size(); ++i) {
        ::sigaction(END_SIGNALS[i], &_impl->previous[i], nullptr);
    }
    _impl->notifier.reset();
    for (int& fd : g_signal_fds) {
        ::close(fd);
        fd = -1;
    }
}

void* CloseRequests::session_window() const {
    return nullptr;
}

// Only the Windows installer asks through an event.
QString CloseRequests::close_event_name() {
    return {};
}

}  // namespace velmora
