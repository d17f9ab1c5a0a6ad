#pragma once

// The operating system's side of the diagnostics library: one implementation per OS, in
// platform_posix.cpp and platform_win.cpp.

#include <ctime>
#include <filesystem>
#include <string>

namespace velmora::platform {

// The calendar time in the user's time zone.
std::tm local_calendar(std::time_t when);

// The operating system's name, version and processor kind, in one line.
std::string os_description();

// Installs the handler that writes a crash report (note, and a minidump where the OS has
// them) into `folder` when the process dies of a fault. `note_prefix` starts the note's
// line; `oldest_to_drop` (may be empty) is removed by the handler, so that the folder keeps
// at most the last reports. Everything the handler needs is computed here.
void install_crash_handler(const std::filesystem::path& folder, const std::string& note_prefix,
                           const std::filesystem::path& oldest_to_drop);

// Ends the process the way a real fault would, through the handler.
[[noreturn]] void crash_now();

}  // namespace velmora::platform
