#include "capture/platform.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace velmora::platform {

std::optional<std::string> hold_exclusive_file_lock(const std::filesystem::path& lock_file,
                                                    bool& held_elsewhere) {
    held_elsewhere = false;
    // Close-on-exec: a browser started by this process must not keep the lock after we end.
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::generic_category().message(errno);
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            held_elsewhere = true;
            return "another running copy of the program holds " + lock_file.string();
        }
        return std::generic_category().message(error);
    }
    // The descriptor stays open on purpose: closing it would release the lock.
    return std::nullopt;
}

}  // namespace velmora::platform
