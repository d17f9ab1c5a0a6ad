#include "support/file_times.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "settings/windows_text.hpp"

namespace velmora::test {
namespace {

// 100-nanosecond steps between 1601-01-01 and 1970-01-01.
constexpr long long kEpochSteps = 116444736000000000LL;

FILETIME to_file_time(FileTime when) {
    const auto steps =
        static_cast<unsigned long long>(when.time_since_epoch().count() * 10 + kEpochSteps);
    FILETIME out;
    out.dwLowDateTime = static_cast<DWORD>(steps & 0xFFFFFFFFu);
    out.dwHighDateTime = static_cast<DWORD>(steps >> 32);
    return out;
}

}  // namespace

void set_modified_time(const std::filesystem::path& path, FileTime when) {
    // Backup semantics open folders too.
    HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE)
        << path << ": " << windows::describe_error(GetLastError());
    const FILETIME time = to_file_time(when);
    const BOOL ok = SetFileTime(handle, nullptr, nullptr, &time);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    ASSERT_TRUE(ok) << path << ": " << windows::describe_error(error);
}

FileTime modified_time(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        << path << ": " << windows::describe_error(GetLastError());
    const long long steps = (static_cast<long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                            data.ftLastWriteTime.dwLowDateTime;
    return FileTime(std::chrono::microseconds((steps - kEpochSteps) / 10));
}

std::string system_error_text(int, unsigned long windows_code) {
    return windows::describe_error(windows_code);
}

}  // namespace velmora::test
