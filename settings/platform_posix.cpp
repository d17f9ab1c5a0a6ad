// POSIX side of the settings library.

#include "settings/platform_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace velmora::platform {

namespace {

// strerror_r comes in two flavours; overloads pick whichever the C library has.
[[maybe_unused]] const char* pick_message(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* pick_message(const char* result, const char*) {
    return result;
}

std::string describe(int code) {
    char buffer[256] = {};
    return pick_message(strerror_r(code, buffer, sizeof buffer), buffer);
}

FileError error_from(int code) {
    return FileError{code == ENOENT || code == ENOTDIR, describe(code)};
}

// Closes the descriptor when it leaves scope, unless released.
class Descriptor {
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor() {
        if (_fd >= 0) ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }

    // Closes now, reporting the error that close gives (delayed write errors land here).
    int close_checked() {
        const int fd = _fd;
        _fd = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int _fd;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes the pieces in order, many per call; returns 0 or the errno of the failed write.
int write_all(int fd, std::span<const std::string_view> pieces) {
    std::vector<iovec> left;
    left.reserve(pieces.size());
    for (const std::string_view piece : pieces) {
        if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    std::size_t first = 0;
    while (first < left.size()) {
        const auto count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
        ssize_t written = ::writev(fd, left.data() + first, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Past the pieces written whole, into the one written in part.
        while (written > 0) {
            auto done = static_cast<std::size_t>(written);
            if (done >= left[first].iov_len) {
                written -= static_cast<ssize_t>(left[first].iov_len);
                ++first;
            } else {
                left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
                left[first].iov_len -= done;
                written = 0;
            }
        }
    }
    return 0;
}

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Opens and empties the file, then writes the bytes; returns 0 or the errno. `opened`
// tells whether the file was opened (and so emptied) before the failure.
int write_new_content(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                      bool flush, bool& opened) {
    Descriptor fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    opened = fd.valid();
    if (!opened) return errno;
    if (const int code = write_all(fd.get(), pieces)) return code;
    if (flush) {
        if (const int code = fsync_retrying(fd.get())) return code;
    }
    return fd.close_checked();
}

std::atomic<FolderSync> folder_sync{&fsync_retrying};

// Flushes the folder entry of a moved file: until then a power cut may bring back the old
// file. Only file systems that cannot flush folders at all are let off.
int flush_folder(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    Descriptor fd(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) return errno;
    const int code = folder_sync.load()(fd.get());
    if (code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP) return 0;
    return code;
}

}  // namespace

FolderSync replace_folder_sync(FolderSync sync) {
    return folder_sync.exchange(sync);
}

std::optional<FileError> read_file(const std::filesystem::path& path, std::string& out) {
    out.clear();
    Descriptor fd(open_retrying(path.c_str(), O_RDONLY));
    if (!fd.valid()) return error_from(errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return error_from(errno);
    if (S_ISDIR(status.st_mode)) return error_from(EISDIR);

    // One allocation of the announced size; files that grow or announce 0 (pipes,
    // /proc) are read on in chunks.
    const auto announced = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
    out.resize(announced > 0 ? announced : 4096);
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.size()) out.resize(out.size() + out.size() / 2 + 4096);
        const ssize_t got = ::read(fd.get(), out.data() + filled, out.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            out.clear();
            return error_from(code);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
        // The usual case: exactly the announced size, then end of file; skip the spare read.
        if (filled == announced) {
            char probe;
            ssize_t more;
            do {
                more = ::read(fd.get(), &probe, 1);
            } while (more < 0 && errno == EINTR);
            if (more < 0) {
                const int code = errno;
                out.clear();
                return error_from(code);
            }
            if (more == 0) break;
            out.resize(out.size() + out.size() / 2 + 4096);
            out[filled++] = probe;
        }
    }
    out.resize(filled);
    return std::nullopt;
}

std::optional<FileError> write_file_synced(const std::filesystem::path& path,
                                           std::span<const std::string_view> pieces) {
    bool opened = false;
    if (const int code = write_new_content(path, pieces, true, opened)) {
        // A partly written file is worth nothing; an unopened one is not ours.
        if (opened) ::unlink(path.c_str());
        return error_from(code);
    }
    return std::nullopt;
}

std::optional<FileError> move_replacing(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return error_from(errno);
    if (const int code = flush_folder(to)) return error_from(code);
    return std::nullopt;
}

std::optional<FileError> write_file_replacing(const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::span<const std::string_view> pieces) {
    if (auto error = write_file_synced(temp, pieces)) return error;
    if (auto error = move_replacing(temp, target)) {
        ::unlink(temp.c_str());
        return error;
    }
    return std::nullopt;
}

std::optional<FileError> write_file_plain(const std::filesystem::path& path,
                                          std::string_view bytes) {
    bool opened = false;
    if (const int code = write_new_content(path, std::span(&bytes, 1), false, opened)) {
        return error_from(code);
    }
    return std::nullopt;
}

std::optional<FileError> make_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0) return std::nullopt;
    const int code = errno;
    struct stat status {};
    if (code == EEXIST && ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return error_from(code);
}

std::optional<FileError> stat_path(const std::filesystem::path& path, FileStat& out) {
    out = FileStat{};
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) return std::nullopt;
        return error_from(code);
    }
    out.exists = true;
    out.is_folder = S_ISDIR(status.st_mode);
    out.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    const std::int64_t seconds = status.st_mtim.tv_sec;
    const std::int64_t nanos = status.st_mtim.tv_nsec;
    out.mtime_ms = seconds * 1000 + nanos / 1'000'000;
    out.mtime_seconds = static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
    return std::nullopt;
}

}  // namespace velmora::platform
