#pragma once

class QWidget;

namespace velmora {

// Lets the operating system's ordinary request to end the program close `window` the way
// its close button does, so that the settings are written. Call once, on the UI thread.
void install_close_request_handler(QWidget* window);

// Marks this process, until it ends, as the running program: the installer and the uninstaller
// look for the mark and close the program before they touch its files.
void hold_running_mark();

}  // namespace velmora
