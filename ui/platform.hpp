#pragma once

namespace velmora {

// Marks this process, until it ends, as the running program: the installer and the uninstaller
// look for the mark and close the program before they touch its files.
void hold_running_mark();

}  // namespace velmora
