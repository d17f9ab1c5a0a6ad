#include "diagnostics/test_switches.hpp"

// K32GetProcessMemoryInfo lives in kernel32: no psapi.dll to ship.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

namespace velmora {

namespace {

std::optional<std::int64_t> thread_count() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    const DWORD self = GetCurrentProcessId();
    std::int64_t threads = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++threads;
    }
    CloseHandle(snapshot);
    return threads;
}

}  // namespace

ProcessCounts own_process_counts() {
    ProcessCounts counts;
    const HANDLE self = GetCurrentProcess();
    counts.threads = thread_count();
    DWORD handles = 0;
    if (GetProcessHandleCount(self, &handles)) counts.handles = handles;
    counts.gdi_objects = GetGuiResources(self, GR_GDIOBJECTS);
    counts.user_objects = GetGuiResources(self, GR_USEROBJECTS);
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof(memory);
    if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                             sizeof(memory))) {
        counts.resident_bytes = static_cast<std::int64_t>(memory.WorkingSetSize);
        counts.private_bytes = static_cast<std::int64_t>(memory.PrivateUsage);
    }
    return counts;
}

}  // namespace velmora
