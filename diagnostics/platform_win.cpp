// Windows side of the diagnostics library.

#include "diagnostics/platform.hpp"

#include <windows.h>
// Must follow windows.h.
#include <dbghelp.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

namespace velmora::platform {

std::tm local_calendar(std::time_t when) {
    std::tm out{};
    localtime_s(&out, &when);
    return out;
}

std::string os_description() {
    // GetVersionEx reports what the manifest claims; ntdll tells the truth.
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto get = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<GetVersion>(reinterpret_cast<void*>(
                                            GetProcAddress(ntdll, "RtlGetVersion")));
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    const char* machine = system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "x64"
                          : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "arm64"
                          : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? "x86"
                                                                                          : "other";
    char text[128];
    if (get == nullptr || get(&info) != 0) {
        std::snprintf(text, sizeof text, "Windows (version unknown) %s", machine);
    } else {
        std::snprintf(text, sizeof text, "Windows %lu.%lu build %lu %s", info.dwMajorVersion,
                      info.dwMinorVersion, info.dwBuildNumber, machine);
    }
    return text;
}

namespace {

// Made before any fault, so the filter touches no heap that the fault may have damaged.
std::wstring g_folder;
std::string g_prefix;
std::wstring g_drop_note;
std::wstring g_drop_dump;
bool g_installed = false;

void write_note(const wchar_t* path, const char* line, DWORD length) {
    const HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, g_prefix.data(), static_cast<DWORD>(g_prefix.size()), &written, nullptr);
    WriteFile(file, line, length, &written, nullptr);
    CloseHandle(file);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
    FILETIME now_ft{};
    GetSystemTimeAsFileTime(&now_ft);
    ULARGE_INTEGER ticks{};
    ticks.LowPart = now_ft.dwLowDateTime;
    ticks.HighPart = now_ft.dwHighDateTime;
    // 100-nanosecond steps since 1601 to seconds since 1970.
    const unsigned long long now = ticks.QuadPart / 10000000ULL - 11644473600ULL;
    const DWORD pid = GetCurrentProcessId();

    wchar_t stem[MAX_PATH + 64];
    std::swprintf(stem, sizeof stem / sizeof stem[0], L"%ls\\crash-%012llu-%lu", g_folder.c_str(),
                  now, static_cast<unsigned long>(pid));
    wchar_t dump_path[MAX_PATH + 80];
    wchar_t note_path[MAX_PATH + 80];
    std::swprintf(dump_path, sizeof dump_path / sizeof dump_path[0], L"%ls.dmp", stem);
    std::swprintf(note_path, sizeof note_path / sizeof note_path[0], L"%ls.txt", stem);

    const HANDLE dump = CreateFileW(dump_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (dump != INVALID_HANDLE_VALUE) {
        MINIDUMP_EXCEPTION_INFORMATION where{};
        where.ThreadId = GetCurrentThreadId();
        where.ExceptionPointers = pointers;
        where.ClientPointers = FALSE;
        MiniDumpWriteDump(GetCurrentProcess(), pid, dump, MiniDumpNormal,
                          pointers != nullptr ? &where : nullptr, nullptr, nullptr);
        CloseHandle(dump);
    }

    const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
    char line[160];
    const int length = std::snprintf(
        line, sizeof line,
        "unhandled exception 0x%08lX at address %p, time %llu (seconds since 1970, UTC)\n",
        record != nullptr ? static_cast<unsigned long>(record->ExceptionCode) : 0UL,
        record != nullptr ? record->ExceptionAddress : nullptr, now);
    if (length > 0) {
        write_note(note_path, line,
                   static_cast<DWORD>(std::min<int>(length, static_cast<int>(sizeof line) - 1)));
    }
    if (!g_drop_note.empty()) DeleteFileW(g_drop_note.c_str());
    if (!g_drop_dump.empty()) DeleteFileW(g_drop_dump.c_str());
    // Ends the process without the system's error dialog.
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void install_crash_handler(const std::filesystem::path& folder, const std::string& note_prefix,
                           const std::filesystem::path& oldest_to_drop) {
    if (g_installed) return;
    g_folder = folder.wstring();
    g_prefix = note_prefix;
    if (!oldest_to_drop.empty()) {
        std::filesystem::path note = oldest_to_drop;
        std::filesystem::path dump = oldest_to_drop;
        g_drop_note = note.replace_extension(L".txt").wstring();
        g_drop_dump = dump.replace_extension(L".dmp").wstring();
    }
    SetUnhandledExceptionFilter(on_unhandled_exception);
    g_installed = true;
}

void crash_now() {
    RaiseException(0xE0564C4D, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    ExitProcess(3);
}

}  // namespace velmora::platform
