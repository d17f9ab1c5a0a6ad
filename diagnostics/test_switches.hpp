#pragma once

// Switches that only tests and the endurance run set, through the environment. The program
// reads them once at start; without them it keeps its own timings and writes no report.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

// VELMORA_TEST_INTERVALS=N runs the watcher's and the window's intervals N times faster, so
// that an hour holds a month of results. Absent, or anything but a whole number from 2 to
// 1000: 1 (the program's own intervals).
inline constexpr int MAX_INTERVAL_DIVISOR = 1000;
int interval_divisor(const char* value);

// An interval divided by `divisor`, never below 1 ms.
std::chrono::milliseconds shortened(std::chrono::milliseconds interval, int divisor);

// VELMORA_TEST_SAVE_PAUSE=MS holds every outbox save for MS milliseconds after its new file is
// written and before it replaces the old one, so that the crash loop can kill the program
// between a server's answer and the save that records it. Absent, or anything but a whole number
// from 1 to MAX_SAVE_PAUSE_MS: no pause.
inline constexpr int MAX_SAVE_PAUSE_MS = 5000;
std::chrono::milliseconds save_pause(const char* value);

// What the process knows of itself and a caller outside cannot always read (under Wine, the
// handle and window-object counts). Absent where the system does not tell.
struct ProcessCounts {
    std::optional<std::int64_t> threads;
    std::optional<std::int64_t> handles;  // open file descriptors on POSIX
    std::optional<std::int64_t> gdi_objects;
    std::optional<std::int64_t> user_objects;
    std::optional<std::int64_t> resident_bytes;  // working set
    std::optional<std::int64_t> private_bytes;
};

// From process_counts_posix.cpp or process_counts_win.cpp.
ProcessCounts own_process_counts();

// "name value" lines, one per count the system told; the first line is "sample N".
std::string counts_text(const ProcessCounts& counts, std::int64_t sample);

// VELMORA_TEST_REPORT=FILE: a thread writes the process's counts into FILE every `every`, the
// file replaced whole each time so a reader never sees half of it. Stops with the object.
class TestReport {
public:
    TestReport(std::filesystem::path file, std::chrono::milliseconds every);
    ~TestReport();
    TestReport(const TestReport&) = delete;
    TestReport& operator=(const TestReport&) = delete;

private:
    struct State;
    std::shared_ptr<State> _state;
};

// The report the environment asks for, or nothing.
std::unique_ptr<TestReport> start_test_report_if_asked();

}  // namespace velmora
