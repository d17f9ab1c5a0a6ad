#include "settings/windows_text.hpp"

#include <windows.h>

namespace velmora::windows {

std::string utf8_from_wide(const wchar_t* text, int length) {
    if (length <= 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string describe_error(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return "Windows error " + std::to_string(code);
    int end = static_cast<int>(length);
    // The system's messages end in ".\r\n"; ours are one line without the full stop.
    while (end > 0 && (buffer[end - 1] == L'\r' || buffer[end - 1] == L'\n' ||
                       buffer[end - 1] == L' ' || buffer[end - 1] == L'.')) {
        --end;
    }
    std::string text = utf8_from_wide(buffer, end);
    LocalFree(buffer);
    return text;
}

}  // namespace velmora::windows
