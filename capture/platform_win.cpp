#include "capture/platform.hpp"

#include <windows.h>

#include <system_error>

namespace velmora::platform {

namespace {

std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::optional<std::string> hold_exclusive_file_lock(const std::filesystem::path& lock_file,
                                                    bool& held_elsewhere) {
    held_elsewhere = false;
    // Share mode 0 already keeps every other opener out; the byte-range lock says the same to
    // tools that only look at locks. The handle is not inheritable (no security attributes).
    HANDLE handle = ::CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            held_elsewhere = true;
            return "another running copy of the program holds " + utf8_of(lock_file);
        }
        return std::system_category().message(static_cast<int>(error));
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
        return std::system_category().message(static_cast<int>(error));
    }
    // The handle stays open on purpose: closing it would release the lock.
    return std::nullopt;
}

}  // namespace velmora::platform
