#pragma once

// File times and system error texts for tests, through the OS itself: the standard library of
// MinGW sets and reads modification times in whole seconds and cannot set them on folders.

#include <chrono>
#include <filesystem>
#include <string>

namespace velmora::test {

using FileTime = std::chrono::sys_time<std::chrono::microseconds>;

// Sets the modification time of a file or folder; fails the test on error.
void set_modified_time(const std::filesystem::path& path, FileTime when);
FileTime modified_time(const std::filesystem::path& path);

// The system's description of an error, as the program reports it: the errno text on POSIX,
// the Windows code's text on Windows.
std::string system_error_text(int posix_errno, unsigned long windows_code);

// Windows error codes the tests expect, with their values from winerror.h.
namespace win_error {
inline constexpr unsigned long file_not_found = 2;
inline constexpr unsigned long path_not_found = 3;
inline constexpr unsigned long access_denied = 5;
}  // namespace win_error

}  // namespace velmora::test
