// Windows side of the settings library. Paths go to the wide-character calls as they are.

#include "settings/platform_files.hpp"
#include "settings/windows_absence.hpp"
#include "settings/windows_text.hpp"

#include <windows.h>

#include <span>

namespace velmora::platform {

namespace {

// Moving over a file that a virus scanner or indexer holds open fails for a moment.
constexpr int MOVE_TRIES = 10;
constexpr DWORD MOVE_RETRY_PAUSE_MS = 50;

// FILETIME ticks (100 ns since 1601-01-01) at 1970-01-01.
constexpr std::int64_t UNIX_EPOCH_TICKS = 116444736000000000LL;

static_assert(windows_error::NOT_READY == ERROR_NOT_READY &&
              windows_error::BAD_NETPATH == ERROR_BAD_NETPATH &&
              windows_error::BAD_NET_NAME == ERROR_BAD_NET_NAME &&
              windows_error::INVALID_DRIVE == ERROR_INVALID_DRIVE &&
              windows_error::INVALID_NAME == ERROR_INVALID_NAME &&
              windows_error::BAD_PATHNAME == ERROR_BAD_PATHNAME &&
              windows_error::NETWORK_UNREACHABLE == ERROR_NETWORK_UNREACHABLE &&
              windows_error::DEV_NOT_EXIST == ERROR_DEV_NOT_EXIST &&
              windows_error::FILE_NOT_FOUND == ERROR_FILE_NOT_FOUND &&
              windows_error::PATH_NOT_FOUND == ERROR_PATH_NOT_FOUND);

FileError error_from(DWORD code) {
    return FileError{is_windows_absence(code), windows::describe_error(code)};
}

class Handle {
public:
    explicit Handle(HANDLE handle) : _handle(handle) {}
    ~Handle() {
        if (valid()) CloseHandle(_handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return _handle; }
    bool valid() const { return _handle != INVALID_HANDLE_VALUE && _handle != nullptr; }

    // Closes now, giving 0 or the error code of the close.
    DWORD close_checked() {
        const HANDLE handle = _handle;
        _handle = INVALID_HANDLE_VALUE;
        return CloseHandle(handle) ? 0 : GetLastError();
    }

private:
    HANDLE _handle;
};

DWORD write_all(HANDLE handle, std::span<const std::string_view> pieces) {
    for (const std::string_view piece : pieces) {
        const char* data = piece.data();
        std::size_t left = piece.size();
        while (left > 0) {
            const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
            DWORD written = 0;
            if (!WriteFile(handle, data, chunk, &written, nullptr)) return GetLastError();
            data += written;
            left -= written;
        }
    }
    return 0;
}

// Opens the file (creating it), empties it, writes the bytes. Opening without
// CREATE_ALWAYS keeps a hidden or system file writable. `opened` tells whether the file
// was opened (and so may have been emptied) before the failure.
DWORD write_new_content(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                        bool flush, bool& opened) {
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    opened = file.valid();
    if (!opened) return GetLastError();
    if (!SetEndOfFile(file.get())) return GetLastError();
    if (const DWORD code = write_all(file.get(), pieces)) return code;
    if (flush && !FlushFileBuffers(file.get())) return GetLastError();
    return file.close_checked();
}

bool worth_retrying_move(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
           code == ERROR_ACCESS_DENIED;
}

}  // namespace

std::optional<FileError> read_file(const std::filesystem::path& path, std::string& out) {
    out.clear();
    // The game may be rewriting the file; share every access so that neither side fails.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return error_from(GetLastError());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return error_from(GetLastError());

    const auto announced = size.QuadPart > 0 ? static_cast<std::size_t>(size.QuadPart) : 0;
    out.resize(announced > 0 ? announced + 1 : 4096);
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.size()) out.resize(out.size() + out.size() / 2 + 4096);
        const std::size_t room = out.size() - filled;
        const DWORD chunk = room > (1u << 30) ? (1u << 30) : static_cast<DWORD>(room);
        DWORD got = 0;
        if (!ReadFile(file.get(), out.data() + filled, chunk, &got, nullptr)) {
            const DWORD code = GetLastError();
            out.clear();
            return error_from(code);
        }
        if (got == 0) break;
        filled += got;
    }
    out.resize(filled);
    return std::nullopt;
}

std::optional<FileError> write_file_synced(const std::filesystem::path& path,
                                           std::span<const std::string_view> pieces) {
    bool opened = false;
    if (const DWORD code = write_new_content(path, pieces, true, opened)) {
        if (opened) DeleteFileW(path.c_str());
        return error_from(code);
    }
    return std::nullopt;
}

std::optional<FileError> move_replacing(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
    // The move refuses a read-only target (a user or a sync tool may have marked it); it is
    // ours to replace all the same.
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetFileAttributesW(to.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    }
    DWORD code = 0;
    bool moved = false;
    for (int attempt = 1; attempt <= MOVE_TRIES; ++attempt) {
        // Write-through only matters when the move is a copy to another volume.
        if (MoveFileExW(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            moved = true;
            break;
        }
        code = GetLastError();
        if (!worth_retrying_move(code) || attempt == MOVE_TRIES) break;
        Sleep(MOVE_RETRY_PAUSE_MS);
    }
    if (!moved) return error_from(code);
    // A rename on one volume is only in the file system's journal until something flushes
    // it; flushing the moved file writes its data and metadata, the new name included.
    for (int attempt = 1; attempt <= MOVE_TRIES; ++attempt) {
        Handle moved_file(CreateFileW(to.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (moved_file.valid()) {
            if (!FlushFileBuffers(moved_file.get())) return error_from(GetLastError());
            return std::nullopt;
        }
        code = GetLastError();
        if (!worth_retrying_move(code) || attempt == MOVE_TRIES) break;
        Sleep(MOVE_RETRY_PAUSE_MS);
    }
    return error_from(code);
}

std::optional<FileError> write_file_replacing(const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::span<const std::string_view> pieces) {
    if (auto error = write_file_synced(temp, pieces)) return error;
    if (auto error = move_replacing(temp, target)) {
        DeleteFileW(temp.c_str());
        return error;
    }
    return std::nullopt;
}

std::optional<FileError> write_file_plain(const std::filesystem::path& path,
                                          std::string_view bytes) {
    bool opened = false;
    if (const DWORD code = write_new_content(path, std::span(&bytes, 1), false, opened)) {
        return error_from(code);
    }
    return std::nullopt;
}

std::optional<FileError> make_folder(const std::filesystem::path& folder) {
    if (CreateDirectoryW(folder.c_str(), nullptr)) return std::nullopt;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return std::nullopt;
        }
    }
    return error_from(code);
}

std::optional<FileError> stat_path(const std::filesystem::path& path, FileStat& out) {
    out = FileStat{};
    // Opening the path (folders need backup semantics) follows links to their target.
    Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        const DWORD code = GetLastError();
        if (is_windows_absence(code)) return std::nullopt;
        return error_from(code);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return error_from(GetLastError());

    out.exists = true;
    out.is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.size = out.is_folder
                   ? 0
                   : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::int64_t ticks =
        static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
            info.ftLastWriteTime.dwLowDateTime) -
        UNIX_EPOCH_TICKS;
    // Floor division, so that times before 1970 round down like the POSIX side.
    std::int64_t ms = ticks / 10'000;
    if (ticks % 10'000 < 0) --ms;
    out.mtime_ms = ms;
    out.mtime_seconds = static_cast<double>(ticks) / 1e7;
    return std::nullopt;
}

}  // namespace velmora::platform
