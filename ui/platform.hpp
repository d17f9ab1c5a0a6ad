#pragma once

#include <string>

namespace velmora {

// Marks this process, until it ends, as the running program: the installer and the uninstaller
// look for the mark and close the program before they touch its files.
void hold_running_mark();

#ifdef _WIN32
// The mark's name: "Local\VelmoraCompanion-Running-" and the user's name, as the installer builds
// it.
std::wstring running_mark_name();
#endif

}  // namespace velmora
