#include "settings/windows_text.hpp"
#include "ui/run_entry.hpp"

#include <windows.h>

#include <vector>

namespace velmora {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where Task Manager records that the user turned an entry off, without removing it.
constexpr const wchar_t* APPROVED_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::wstring wide_from_utf8(const std::string& text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (size <= 0) return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
    return out;
}

class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (handle != nullptr) RegCloseKey(handle);
    }
    HKEY handle = nullptr;
};

// Deletes one value; a value or key that is not there counts as deleted.
LSTATUS delete_value(const wchar_t* key_path, const std::wstring& name) {
    Key key;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, key_path, 0, KEY_SET_VALUE, &key.handle);
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    status = RegDeleteValueW(key.handle, name.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

class RegistryRunEntry : public RunEntry {
public:
    explicit RegistryRunEntry(const std::string& name) : _name(wide_from_utf8(name)) {}

    RunEntryState read() const override {
        DWORD bytes = 0;
        LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, _name.c_str(),
                                      RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                                      nullptr, &bytes);
        if (status == ERROR_FILE_NOT_FOUND) return {};
        if (status != ERROR_SUCCESS) return {std::nullopt, windows::describe_error(status)};
        std::vector<wchar_t> value(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        status = RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, _name.c_str(),
                              RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                              value.data(), &bytes);
        if (status == ERROR_FILE_NOT_FOUND) return {};
        if (status != ERROR_SUCCESS) return {std::nullopt, windows::describe_error(status)};
        if (turned_off()) return {};
        const std::size_t length = bytes / sizeof(wchar_t);
        const int chars =
            static_cast<int>(length > 0 && value[length - 1] == L'\0' ? length - 1 : length);
        return {windows::utf8_from_wide(value.data(), chars), std::nullopt};
    }

    std::optional<std::string> write(const std::string& command) override {
        const std::wstring text = wide_from_utf8(command);
        Key key;
        LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE,
                                         nullptr, &key.handle, nullptr);
        if (status != ERROR_SUCCESS) return windows::describe_error(status);
        status = RegSetValueExW(key.handle, _name.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS) return windows::describe_error(status);
        // Checked by the user here, so an earlier "turned off" in Task Manager no longer holds.
        status = delete_value(APPROVED_KEY, _name);
        if (status != ERROR_SUCCESS) return windows::describe_error(status);
        return std::nullopt;
    }

    std::optional<std::string> remove() override {
        const LSTATUS status = delete_value(RUN_KEY, _name);
        if (status != ERROR_SUCCESS) return windows::describe_error(status);
        delete_value(APPROVED_KEY, _name);
        return std::nullopt;
    }

private:
    // Task Manager's record: an odd first byte means turned off.
    bool turned_off() const {
        BYTE data[16] = {};
        DWORD bytes = sizeof data;
        const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, APPROVED_KEY, _name.c_str(),
                                            RRF_RT_REG_BINARY, nullptr, data, &bytes);
        return status == ERROR_SUCCESS && bytes > 0 && (data[0] & 1) != 0;
    }

    std::wstring _name;
};

}  // namespace

bool run_entries_exist() {
    return true;
}

std::shared_ptr<RunEntry> open_run_entry(const std::string& name) {
    return std::make_shared<RegistryRunEntry>(name);
}

}  // namespace velmora
