#include "support/file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>

namespace velmora::test {

void set_modified_time(const std::filesystem::path& path, FileTime when) {
    const auto us = when.time_since_epoch().count();
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(us / 1000000);
    times[1].tv_nsec = static_cast<long>((us % 1000000) * 1000);
    if (us < 0 && times[1].tv_nsec != 0) {
        times[1].tv_sec -= 1;
        times[1].tv_nsec += 1000000000L;
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0)
        << path << ": " << std::strerror(errno);
}

FileTime modified_time(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
    return FileTime(std::chrono::microseconds(
        static_cast<long long>(status.st_mtim.tv_sec) * 1000000 + status.st_mtim.tv_nsec / 1000));
}

std::string system_error_text(int posix_errno, unsigned long) {
    return std::strerror(posix_errno);
}

}  // namespace velmora::test
