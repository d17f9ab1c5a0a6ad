#include "small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace velmora::test {

namespace {

constexpr std::string_view FILLER = "filler.bin";

}  // namespace

SmallDisk::SmallDisk(std::filesystem::path folder, std::size_t bytes) : _folder(std::move(folder)) {
    std::filesystem::create_directories(_folder);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", _folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        _mounted = true;
    } else {
        _refusal = std::string("mounting a tmpfs is not allowed here: ") + std::strerror(errno);
    }
}

SmallDisk::~SmallDisk() {
    // Lazily: a program that still has a file open there must not keep the mount alive.
    if (_mounted) ::umount2(_folder.c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
    const int fd =
        ::open((_folder / FILLER).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char block[4096] = {};
    // Whole blocks first, then single bytes into the last page.
    for (std::size_t size : {sizeof block, std::size_t{1}}) {
        while (::write(fd, block, size) > 0) {
        }
    }
    ::close(fd);
}

void SmallDisk::free_space() {
    std::error_code error;
    std::filesystem::remove(_folder / FILLER, error);
}

}  // namespace velmora::test
