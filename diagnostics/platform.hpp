#pragma once

// The operating system's side of the diagnostics library: one implementation per OS, in
// platform_posix.cpp and platform_win.cpp.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

namespace velmora::platform {

// The calendar time in the user's time zone.
std::tm local_calendar(std::time_t when);

// The operating system's name, version and processor kind, in one line.
std::string os_description();

// Installs the handler that writes a crash report (note, and a minidump where the OS has
// them) into `folder` when the process dies of a fault, abort or std::terminate. `note_prefix`
// starts the note's line; the report named `oldest_to_drop` (a note's name without its
// extension; may be empty) is removed by the handler, so that the folder keeps at most the
// last reports. A minidump gets `dump_time_limit`. Everything the handler needs is made here.
void install_crash_handler(const std::filesystem::path& folder, const std::string& note_prefix,
                           const std::string& oldest_to_drop,
                           std::chrono::milliseconds dump_time_limit);

// Ends the process the way a real fault would, through the handler.
[[noreturn]] void crash_now();

}  // namespace velmora::platform
