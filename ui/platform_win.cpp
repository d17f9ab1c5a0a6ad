#include "ui/platform.hpp"

namespace velmora {

// On Windows the requests to end arrive as window messages (WM_CLOSE, and WM_QUERYENDSESSION
// through the application's session signals), which the window already answers; a program
// without a console gets no console control events.
void install_close_request_handler(QWidget*) {}

}  // namespace velmora
