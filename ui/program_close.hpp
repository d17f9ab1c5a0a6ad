#pragma once

#include "ui/close_requests.hpp"

#include <QObject>
#include <QPointer>

namespace velmora {

class App;

// Ties every way of asking the program to end to one ordinary close of `window` (settings
// written, log flushed, watcher stopped), after which the event loop ends: the close button,
// the tray's Quit, WM_CLOSE, the system's requests and the end of the session, the installer's
// request, and the loop's own end. It holds whether the window is shown, hidden in the tray or
// was never shown: Qt ends the loop by itself only when the last visible window closes.
class ProgramClose {
public:
    explicit ProgramClose(App& window,
                          const QString& event_name = CloseRequests::close_event_name());
    ~ProgramClose();
    ProgramClose(const ProgramClose&) = delete;
    ProgramClose& operator=(const ProgramClose&) = delete;

    const CloseRequests& requests() const { return _requests; }

private:
    QPointer<App> _window;
    bool _loop_ended = false;  // nothing left to quit
    QMetaObject::Connection _on_finished;
    QMetaObject::Connection _on_about_to_quit;
    CloseRequests _requests;
};

}  // namespace velmora
