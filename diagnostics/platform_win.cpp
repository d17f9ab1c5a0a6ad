// Windows side of the diagnostics library.

#include "diagnostics/platform.hpp"

#include "diagnostics/crash_text.hpp"
#include "settings/thread_guard.hpp"

#include <windows.h>
// Must follow windows.h.
#include <dbghelp.h>
#include <winternl.h>

#include <cxxabi.h>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <typeinfo>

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

// Everything the report needs is made at install time: a crash may come from a damaged heap,
// or while another thread holds its lock, so writing the note takes no heap at all. Files are
// opened by name relative to the folder's handle: a full path would be converted, on the heap.
struct Setup {
    HANDLE folder = INVALID_HANDLE_VALUE;
    char prefix[1024] = {};
    wchar_t drop_stem[MAX_PATH] = {};
    DWORD dump_time_limit = 0;
    // The dump is written by a thread of its own, started now: the crashed thread may have no
    // stack left, and a dump that hangs on a lock must not keep the process from ending.
    HANDLE wake = nullptr;
    HANDLE dumped = nullptr;
    HANDLE dump_file = INVALID_HANDLE_VALUE;
    DWORD crashed_thread = 0;
    EXCEPTION_POINTERS* pointers = nullptr;
    // The thread that installed the handler, the program's main thread.
    HANDLE main_thread = nullptr;
};
Setup g;
bool g_installed = false;
// Set by the first report: a fault while it runs (in the report itself, in the dump, or on
// another thread) ends the process at once.
volatile LONG g_reporting = 0;

// For the reports that come without an exception (abort, std::terminate, the C runtime's).
alignas(16) CONTEXT g_context;
EXCEPTION_RECORD g_record;
EXCEPTION_POINTERS g_pointers;

// How the process ends after a report that is not an exception: abort's code.
constexpr UINT ABORT_EXIT_CODE = 3;
constexpr DWORD FATAL_APP_EXIT = 0x40000015;

using Name = crash_text::FixedText<wchar_t, MAX_PATH>;

// A file in the crash folder; INVALID_HANDLE_VALUE when it cannot be had.
HANDLE open_in_folder(const Name& name, ACCESS_MASK access, ULONG disposition, ULONG options) {
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, g.folder, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE file = INVALID_HANDLE_VALUE;
    const NTSTATUS result =
        NtCreateFile(&file, access | SYNCHRONIZE, &attributes, &status, nullptr,
                     FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, disposition,
                     options | FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    return result >= 0 ? file : INVALID_HANDLE_VALUE;
}

void write_all(HANDLE file, const char* text, std::size_t length) {
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
}

void drop_file(const wchar_t* extension) {
    Name name;
    name.add(g.drop_stem).add(extension);
    const HANDLE file = open_in_folder(name, DELETE, FILE_OPEN, FILE_DELETE_ON_CLOSE);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

// Writes the note and removes the oldest report; returns the dump's file, to be written, or
// INVALID_HANDLE_VALUE. `what` says what happened, in the note's words.
HANDLE write_note(const char* what) {
    FILETIME now_ft{};
    GetSystemTimeAsFileTime(&now_ft);
    ULARGE_INTEGER ticks{};
    ticks.LowPart = now_ft.dwLowDateTime;
    ticks.HighPart = now_ft.dwHighDateTime;
    // 100-nanosecond steps since 1601 to milliseconds since 1970.
    const unsigned long long now_ms = ticks.QuadPart / 10000ULL - 11644473600000ULL;
    const unsigned long long now = now_ms / 1000;

    crash_text::FixedText<char, 1400> line;
    line.add(g.prefix).add(what).add(", time ").add_number(now);
    line.add(" (seconds since 1970, UTC)\n");

    // A new file of its own: a name already taken gets a count.
    Name stem;
    HANDLE note = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && note == INVALID_HANDLE_VALUE; ++attempt) {
        stem = Name();
        crash_text::add_report_stem(stem, now, static_cast<unsigned>(now_ms % 1000),
                                    GetCurrentProcessId(), attempt);
        Name name = stem;
        name.add(L".txt");
        note = open_in_folder(name, GENERIC_WRITE, FILE_CREATE, 0);
    }
    if (note != INVALID_HANDLE_VALUE) {
        write_all(note, line.c_str(), line.size());
        CloseHandle(note);
    }
    if (g.drop_stem[0] != L'\0') {
        drop_file(L".txt");
        drop_file(L".dmp");
    }
    Name dump_name = stem;
    dump_name.add(L".dmp");
    return open_in_folder(dump_name, GENERIC_READ | GENERIC_WRITE, FILE_OVERWRITE_IF, 0);
}

void write_dump(HANDLE file, DWORD thread, EXCEPTION_POINTERS* pointers) {
    MINIDUMP_EXCEPTION_INFORMATION where{};
    where.ThreadId = thread;
    where.ExceptionPointers = pointers;
    where.ClientPointers = FALSE;
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                      pointers != nullptr ? &where : nullptr, nullptr, nullptr);
}

DWORD WINAPI dump_thread(void*) {
    guard_this_thread();
    const HANDLE events[] = {g.wake, g.main_thread};
    const DWORD count = g.main_thread != nullptr ? 2 : 1;
    if (WaitForMultipleObjects(count, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        if (InterlockedExchange(&g_reporting, 1) == 0) {
            // The main thread ended and the process did not: a program that ends ends its
            // process first. Wine does this to a thread whose stack overflowed with no room
            // left to raise the exception.
            DWORD code = 0;
            GetExitCodeThread(g.main_thread, &code);
            crash_text::FixedText<char, 96> what;
            what.add("the main thread ended without ending the process (exit code ")
                .add_number(code)
                .add(")");
            const HANDLE dump = write_note(what.c_str());
            if (dump != INVALID_HANDLE_VALUE) write_dump(dump, 0, nullptr);
            TerminateProcess(GetCurrentProcess(), code != 0 ? code : ABORT_EXIT_CODE);
            return 0;
        }
        // A report is on its way and wakes this thread for its dump.
        WaitForSingleObject(g.wake, INFINITE);
    }
    write_dump(g.dump_file, g.crashed_thread, g.pointers);
    SetEvent(g.dumped);
    return 0;
}

// Writes the note, then the dump, and ends the process with `exit_code`.
[[noreturn]] void report_and_end(EXCEPTION_POINTERS* pointers, const char* what, UINT exit_code) {
    if (InterlockedExchange(&g_reporting, 1) != 0) {
        TerminateProcess(GetCurrentProcess(), exit_code);
        for (;;) Sleep(INFINITE);
    }
    g.dump_file = write_note(what);
    if (g.dump_file != INVALID_HANDLE_VALUE && g.wake != nullptr) {
        g.crashed_thread = GetCurrentThreadId();
        g.pointers = pointers;
        SetEvent(g.wake);
        // Past the limit the dump is left as far as it got.
        WaitForSingleObject(g.dumped, g.dump_time_limit);
    }
    // Ends now, without the system's error dialog and without running anything of the
    // process's own (DLL detach, atexit), which might wait on what the crash left locked.
    TerminateProcess(GetCurrentProcess(), exit_code);
    for (;;) Sleep(INFINITE);
}

// A report that does not come from an exception: the dump shows the thread here.
[[noreturn]] void report_here(const char* what, DWORD code, UINT exit_code) {
    RtlCaptureContext(&g_context);
    g_record = EXCEPTION_RECORD{};
    g_record.ExceptionCode = code;
    g_record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    g_record.ExceptionAddress = reinterpret_cast<void*>(g_context.Rip);
    g_pointers.ExceptionRecord = &g_record;
    g_pointers.ContextRecord = &g_context;
    report_and_end(&g_pointers, what, exit_code);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
    const DWORD code = record != nullptr ? record->ExceptionCode : 0;
    crash_text::FixedText<char, 96> what;
    what.add("unhandled exception ").add_hex(code, 8).add(" at address ");
    what.add_hex(
        reinterpret_cast<std::uintptr_t>(record != nullptr ? record->ExceptionAddress : nullptr),
        16);
    report_and_end(pointers, what.c_str(), code);
}

void on_abort(int) {
    report_here("abort called", FATAL_APP_EXIT, ABORT_EXIT_CODE);
}

[[noreturn]] void on_terminate() {
    crash_text::FixedText<char, 512> what;
    what.add("std::terminate called");
    // Only what needs no heap: the mangled name of the exception's type.
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        what.add(" (exception ").add(type->name()).add(")");
    }
    report_here(what.c_str(), FATAL_APP_EXIT, ABORT_EXIT_CODE);
}

#ifdef _UCRT
constexpr DWORD INVALID_CRT_PARAMETER = 0xC0000417;

void __cdecl on_pure_call() {
    report_here("pure virtual function called", FATAL_APP_EXIT, ABORT_EXIT_CODE);
}

void __cdecl on_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                                  std::uintptr_t) {
    report_here("invalid parameter passed to the C runtime", INVALID_CRT_PARAMETER,
                INVALID_CRT_PARAMETER);
}
#endif

}  // namespace

void install_crash_handler(const std::filesystem::path& folder, const std::string& note_prefix,
                           const std::string& oldest_to_drop,
                           std::chrono::milliseconds dump_time_limit) {
    if (g_installed) return;
    // Held for the program's life; others may still read, write, rename and delete in it.
    g.folder = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (g.folder == INVALID_HANDLE_VALUE) return;
    note_prefix.copy(g.prefix, std::min(note_prefix.size(), sizeof g.prefix - 1));
    const std::wstring drop = std::filesystem::path(oldest_to_drop).wstring();
    if (drop.size() < MAX_PATH - 8) drop.copy(g.drop_stem, drop.size());
    g.dump_time_limit = static_cast<DWORD>(
        std::clamp<long long>(dump_time_limit.count(), 0, static_cast<long long>(INFINITE) - 1));

    g.main_thread =
        OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentThreadId());
    g.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g.dumped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    if (g.wake != nullptr && g.dumped != nullptr) {
        thread = CreateThread(nullptr, 256 * 1024, dump_thread, nullptr,
                              STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    }
    if (thread != nullptr) {
        CloseHandle(thread);
    } else {
        // No dump then; the note still gets written.
        g.wake = nullptr;
    }

    guard_this_thread();
    SetUnhandledExceptionFilter(on_unhandled_exception);
    std::signal(SIGABRT, on_abort);
    std::set_terminate(on_terminate);
#ifdef _UCRT
    // msvcrt.dll has neither hook (MinGW's setters for it are stand-ins): its checks return
    // an error and go on, and a pure virtual call in GCC's code faults, which the filter
    // reports.
    _set_purecall_handler(on_pure_call);
    _set_invalid_parameter_handler(on_invalid_parameter);
#endif
    g_installed = true;
}

void crash_now() {
    RaiseException(0xE0564C4D, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    ExitProcess(3);
}

}  // namespace velmora::platform
