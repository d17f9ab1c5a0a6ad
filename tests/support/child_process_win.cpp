#include "support/child_process.hpp"

#include <windows.h>

#include <cwctype>
#include <map>
#include <stdexcept>

namespace velmora::test {

namespace {

// The exit code a process ended by kill_hard reports, as SIGKILL would on POSIX.
constexpr UINT KILLED = 128 + 9;

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// One argument as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

std::wstring upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// Ours with `extra` on top; names compare without case, as Windows does.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::wstring, std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
            const std::wstring text = entry;
            // Entries such as "=C:=C:\folder" start with their "=".
            const std::size_t equals = text.find(L'=', 1);
            if (equals == std::wstring::npos) continue;
            entries[upper(text.substr(0, equals))] = text;
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : extra) entries[upper(wide(name))] = wide(name + "=" + value);
    std::wstring out;
    for (const auto& [name, text] : entries) out += text + L'\0';
    return out + L'\0';
}

struct Closer {
    HANDLE handle;
    ~Closer() {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
    }
};

BOOL CALLBACK close_window(HWND window, LPARAM found) {
    auto* wanted = reinterpret_cast<std::pair<DWORD, int>*>(found);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // Only the windows a user could close: Qt's hidden helper windows stay alone.
    if (owner == wanted->first && IsWindowVisible(window) &&
        GetWindow(window, GW_OWNER) == nullptr) {
        if (PostMessageW(window, WM_CLOSE, 0, 0)) ++wanted->second;
    }
    return TRUE;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    std::wstring command_line;
    for (const std::string& arg : argv) {
        if (!command_line.empty()) command_line += L' ';
        command_line += quoted(wide(arg));
    }
    std::wstring environment = environment_block(options.environment);

    // Only the output handle is inherited: never the test's sockets or files.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const std::wstring output = options.output.empty() ? L"NUL" : options.output.wstring();
    const Closer out{CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (out.handle == INVALID_HANDLE_VALUE) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    HANDLE inherited = out.handle;
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                              sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullptr;
    startup.StartupInfo.hStdOutput = out.handle;
    startup.StartupInfo.hStdError = out.handle;
    startup.lpAttributeList = list;
    const std::wstring folder = options.working_folder.wstring();
    PROCESS_INFORMATION info{};
    const BOOL created = CreateProcessW(
        nullptr, command_line.data(), nullptr, nullptr, TRUE,
        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
        environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info);
    DeleteProcThreadAttributeList(list);
    if (!created) return;
    CloseHandle(info.hThread);
    _process = info.hProcess;
    _id = info.dwProcessId;
}

ChildProcess::~ChildProcess() {
    if (_process == nullptr) return;
    kill_hard();
    CloseHandle(_process);
}

bool ChildProcess::started() const {
    return _process != nullptr;
}

bool ChildProcess::running() {
    if (_process == nullptr || _ended) return false;
    if (WaitForSingleObject(_process, 0) != WAIT_OBJECT_0) return true;
    DWORD code = 0;
    GetExitCodeProcess(_process, &code);
    _ended = true;
    _code = static_cast<int>(code);
    return false;
}

bool ChildProcess::request_close() {
    if (!running()) return false;
    std::pair<DWORD, int> wanted{_id, 0};
    EnumWindows(close_window, reinterpret_cast<LPARAM>(&wanted));
    return wanted.second > 0;
}

void ChildProcess::kill_hard() {
    if (!running()) return;
    TerminateProcess(_process, KILLED);
    WaitForSingleObject(_process, INFINITE);
    running();
}

int ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
    if (_process == nullptr) return -1;
    if (_ended) return _code;
    if (WaitForSingleObject(_process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return -1;
    running();
    return _code;
}

}  // namespace velmora::test
