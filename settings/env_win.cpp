#include <windows.h>
// Must follow windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "settings/environment.hpp"
#include "settings/windows_text.hpp"

namespace velmora {
namespace {

// Nothing when the variable is unset; empty text when it is set to empty text.
std::optional<std::wstring> variable(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n =
            GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);  // too small: n is the size needed, terminator included
    }
}

std::wstring widen_ascii(const char* name) {
    return std::wstring(name, name + std::strlen(name));
}

}  // namespace

std::filesystem::path environment_folder(const char* name) {
    const auto value = variable(widen_ascii(name).c_str());
    if (!value) return {};
    return std::filesystem::path(*value);
}

HomeFolder home_folder() {
    if (const auto profile = variable(L"USERPROFILE"); profile && !profile->empty()) {
        return {std::filesystem::path(*profile), {}};
    }
    PWSTR raw = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &raw);
    // The buffer is the caller's to free, on failure too.
    const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, &CoTaskMemFree);
    if (FAILED(result) || raw == nullptr || *raw == L'\0') {
        return {std::nullopt, "the home folder is unknown: " +
                                  windows::describe_error(static_cast<DWORD>(result))};
    }
    return {std::filesystem::path(raw), {}};
}

std::filesystem::path executable_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer).parent_path();
        }
        if (buffer.size() >= 32768) return {};  // longer than any Windows path
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> system_text_to_utf8(std::string_view text) {
    if (text.empty()) return std::string();
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int length = static_cast<int>(text.size());
    const int wide_size =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (wide_size <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(),
                            wide_size) != wide_size) {
        return std::nullopt;
    }
    return windows::utf8_from_wide(wide.data(), wide_size);
}

}  // namespace velmora
