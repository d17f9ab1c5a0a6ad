// Starts the crash reports in the folder given, like the program does, and then crashes when
// the test asks for it (VELMORA_TEST_CRASH=1). Exits 3 when a crash of an earlier run was
// reported at this start, else 0.

#include "diagnostics/crash_reports.hpp"

#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fputs("usage: velmora_crash_probe CRASH_FOLDER\n", stderr);
        return 2;
    }
    const auto start = velmora::start_crash_reports(argv[1]);
    velmora::crash_if_test_asks();
    return start.crashed_last_time ? 3 : 0;
}
