#pragma once

#include <chrono>
#include <string>

namespace velmora {

// ISO 8601 local time with milliseconds and the offset from UTC, e.g.
// "2026-12-17T14:03:05.123+01:00".
std::string iso_local_time(std::chrono::system_clock::time_point when);

// The same moment's date and time for a file name, e.g. "20261217-140305".
std::string file_name_time(std::chrono::system_clock::time_point when);

}  // namespace velmora
