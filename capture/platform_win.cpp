#include "capture/platform.hpp"

#include <windows.h>

#include <system_error>

namespace velmora::platform {

namespace {

// Another program may open the lock file without sharing it (the OS then refuses every other
// opener) for a moment; wait that out briefly before calling it an OS failure.
constexpr int OPEN_TRIES = 10;
constexpr DWORD OPEN_RETRY_PAUSE_MS = 20;

std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string describe(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

}  // namespace

std::optional<std::string> hold_exclusive_file_lock(const std::filesystem::path& lock_file,
                                                    bool& held_elsewhere) {
    held_elsewhere = false;
    // Shared every way, so that a virus scanner, backup or indexer opening the file neither
    // keeps us out nor is kept out; only the byte-range lock below says who holds it. Read
    // access is all a lock needs and the least that other openers' sharing must allow. The
    // handle is not inheritable (no security attributes).
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int attempt = 1;; ++attempt) {
        handle = ::CreateFileW(lock_file.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) break;
        const DWORD error = ::GetLastError();
        // A sharing violation comes from whoever opened the file, not from a lock holder: a
        // copy of this program always shares it.
        if (error != ERROR_SHARING_VIOLATION || attempt == OPEN_TRIES) return describe(error);
        ::Sleep(OPEN_RETRY_PAUSE_MS);
    }
    OVERLAPPED whole{};
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &whole)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            held_elsewhere = true;
            return "another running copy of the program holds " + utf8_of(lock_file);
        }
        return describe(error);
    }
    // The handle stays open on purpose: closing it would release the lock.
    return std::nullopt;
}

}  // namespace velmora::platform
