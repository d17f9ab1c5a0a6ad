#pragma once

class QWidget;

namespace velmora {

// Lets the operating system's ordinary request to end the program close `window` the way
// its close button does, so that the settings are written. Call once, on the UI thread.
void install_close_request_handler(QWidget* window);

}  // namespace velmora
