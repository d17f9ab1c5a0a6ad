// Starts the crash reports in the folder given, like the program does, and then crashes when
// the test asks for it: VELMORA_TEST_CRASH=1 through the program's own switch, or the kind of
// crash named as the second argument. A third argument sets the minidump's time limit in
// milliseconds. Exits 3 when a crash of an earlier run was reported at this start, else 0.

#include "diagnostics/crash_reports.hpp"
#include "settings/thread_guard.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

// Outside the anonymous namespace: seeing every class derived from Base, the compiler would
// call Derived::run directly.
struct Base;
void run_virtual(Base* base);
// Called through a pointer the compiler cannot see through, so the call stays virtual.
void (*volatile g_run_virtual)(Base*) = run_virtual;

struct Base {
    Base() { g_run_virtual(this); }
    virtual ~Base() = default;
    virtual void run() = 0;
};
struct Derived : Base {
    void run() override {}
};
void run_virtual(Base* base) {
    base->run();
}

namespace {

// Not null, which the undefined behaviour sanitizer would catch first, yet never mapped.
volatile std::uintptr_t g_nowhere = 64;

void access_violation() {
    *reinterpret_cast<volatile int*>(g_nowhere) = 1;
}

volatile bool g_never = false;

// Each call hands its frame to the next, so no compiler can fold the calls into a loop.
int overflow(volatile char* previous) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(previous[0] + 1);
    if (!g_never) overflow(frame);
    return frame[0];
}

[[noreturn]] void uncaught_exception() {
    throw std::runtime_error("probe");
}

// Runs `body` on a thread started the way the program starts its threads.
void on_thread(void (*body)()) {
    std::thread([body] {
        velmora::guard_this_thread();
        body();
    }).join();
}

void stack_overflow() {
    volatile char start = 0;
    std::printf("%d\n", overflow(&start));
}

bool crash(const std::string& kind) {
    if (kind == "access-violation") {
        access_violation();
    } else if (kind == "abort") {
        std::abort();
    } else if (kind == "terminate") {
        uncaught_exception();
    } else if (kind == "stack-overflow") {
        stack_overflow();
    } else if (kind == "thread-stack-overflow") {
        on_thread(stack_overflow);
    } else if (kind == "thread-access-violation") {
        on_thread(access_violation);
    } else if (kind == "pure-virtual") {
        Derived derived;
#ifdef _WIN32
    } else if (kind == "heap-locked" || kind == "second-fault") {
        // For the second, a fault on another thread while the report waits for the dump.
        if (kind == "second-fault") {
            CreateThread(
                nullptr, 0,
                [](void*) -> DWORD {
                    Sleep(1000);
                    access_violation();
                    return 0;
                },
                nullptr, 0, nullptr);
        }
        // Another thread holds the heap's lock when the crash comes: the minidump cannot be
        // written, the note can.
        CreateThread(
            nullptr, 0,
            [](void*) -> DWORD {
                HeapLock(GetProcessHeap());
                Sleep(INFINITE);
                return 0;
            },
            nullptr, 0, nullptr);
        Sleep(200);
        access_violation();
#endif
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2 || argc > 4) {
        std::fputs("usage: velmora_crash_probe CRASH_FOLDER [KIND [DUMP_LIMIT_MS]]\n", stderr);
        return 2;
    }
    velmora::CrashReportOptions options;
    if (argc == 4) options.dump_time_limit = std::chrono::milliseconds(std::atol(argv[3]));
    const auto start = velmora::start_crash_reports(argv[1], options);
    velmora::crash_if_test_asks();
    if (argc >= 3 && !crash(argv[2])) {
        std::fprintf(stderr, "unknown crash kind: %s\n", argv[2]);
        return 2;
    }
    return start.crashed_last_time ? 3 : 0;
}
