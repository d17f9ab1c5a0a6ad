#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace velmora {

// The requests from outside the window to end the program. Each one runs `close` on the
// thread that made this object (the UI thread), for as long as the object lives:
// - POSIX: SIGTERM, SIGINT and SIGHUP, and the session manager's request at log-out.
// - Windows: the end of the session (log-off, shut-down) and WM_CLOSE, received by a hidden
//   top-level window of this object's own, which exists whether or not the program's window
//   was ever shown; and the installer's request, the named event `event_name` being set.
// On WM_ENDSESSION `close` has run before the message is answered, since Windows may end the
// process right after. One object at a time per process.
class CloseRequests {
public:
    explicit CloseRequests(std::function<void()> close,
                           const QString& event_name = close_event_name());
    ~CloseRequests();
    CloseRequests(const CloseRequests&) = delete;
    CloseRequests& operator=(const CloseRequests&) = delete;

    // The hidden window (an HWND) on Windows; null elsewhere.
    void* session_window() const;

    // The event through which the installer asks the running copy of this user to close:
    // "Local\VelmoraCompanion-Close-<user name>" on Windows, empty elsewhere.
    static QString close_event_name();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace velmora
