#include "ui/platform.hpp"

#include <windows.h>

namespace velmora {

// On Windows the requests to end arrive as window messages (WM_CLOSE, and WM_QUERYENDSESSION
// through the application's session signals), which the window already answers; a program
// without a console gets no console control events.
void install_close_request_handler(QWidget*) {}

void hold_running_mark() {
    // The handle stays open on purpose: the mark goes when the process ends, however it ends.
    CreateMutexW(nullptr, FALSE, L"VelmoraCompanionRunning");
}

}  // namespace velmora
