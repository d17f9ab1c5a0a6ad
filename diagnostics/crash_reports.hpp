#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr int CRASH_REPORTS_KEPT = 5;

// What the next start tells the user after a crash.
inline constexpr std::string_view CRASH_NOTICE =
    "The program ended unexpectedly last time \u2014 Save diagnostics includes the report.";

struct CrashReportsStart {
    bool crashed_last_time = false;  // a report appeared since the previous start
};

struct CrashReportOptions {
    // How long a crash waits for its minidump (Windows) before the process ends without it:
    // a dump can hang on a lock the crashed thread holds.
    std::chrono::milliseconds dump_time_limit{10000};
};

// At start: keeps the newest reports in `folder` (a report is a one-line note "crash-….txt"
// and, on Windows, a minidump "crash-….dmp" of the same name; either alone counts), tells
// whether one is new since the previous start, and installs the handler that writes the next
// one. The handler covers faults, abort and std::terminate, and on Windows also the C
// runtime's pure virtual call and invalid parameter reports.
CrashReportsStart start_crash_reports(const std::filesystem::path& folder,
                                      const CrashReportOptions& options = {});

// The notes in `folder`, oldest first.
std::vector<std::filesystem::path> crash_notes(const std::filesystem::path& folder);

// The newest report: its note (which may be missing, when only the dump was written) and,
// where there is one, its minidump.
struct CrashReport {
    std::filesystem::path note;
    std::optional<std::filesystem::path> dump;
};
std::optional<CrashReport> latest_crash_report(const std::filesystem::path& folder);

// Crashes the process through the handler when the environment variable VELMORA_TEST_CRASH
// is "1". Only the tests set it: they need a real crash of the real program.
void crash_if_test_asks();

}  // namespace velmora
