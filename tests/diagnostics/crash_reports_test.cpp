#include <gtest/gtest.h>

#include "diagnostics/crash_reports.hpp"
#include "settings/environment.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wine.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Longer than any crash takes; a probe still running then hangs.
constexpr auto PROBE_LIMIT = 300s;
constexpr int HUNG = -1000;

// The probe (beside this test program) on `folder` with `arguments` after it.
std::unique_ptr<test::ChildProcess> start_probe(const fs::path& folder,
                                                std::vector<std::string> arguments = {},
                                                bool crash_switch = false) {
#ifdef _WIN32
    const fs::path probe = executable_folder() / "velmora_crash_probe.exe";
#else
    const fs::path probe = executable_folder() / "velmora_crash_probe";
#endif
    arguments.insert(arguments.begin(), {probe.string(), folder.string()});
    test::ChildOptions options;
    options.environment = {
        {"VELMORA_TEST_CRASH", crash_switch ? "1" : "0"},
        // The probe's own handler and alternate stacks, not the sanitizer's.
        {"ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:handle_abort=0:use_sigaltstack=0"}};
    return std::make_unique<test::ChildProcess>(arguments, options);
}

// Its exit code (128 + the signal on POSIX when a signal ended it), or HUNG.
int run_probe(const fs::path& folder, std::vector<std::string> arguments = {},
              bool crash_switch = false) {
    const int code =
        start_probe(folder, std::move(arguments), crash_switch)->wait_for_exit(PROBE_LIMIT);
    return code == -1 ? HUNG : code;
}

// The one note in `folder`, checked for its form.
std::string only_note(const fs::path& folder) {
    const auto notes = crash_notes(folder);
    EXPECT_EQ(notes.size(), 1u);
    if (notes.empty()) return "";
    const std::string note = test::read_bytes(notes.back());
    EXPECT_EQ(note.rfind("Velmora Companion ", 0), 0u) << note;
    EXPECT_EQ(note.find('\n'), note.size() - 1) << "one line: " << note;
    return note;
}

TEST(CrashReports, ACrashLeavesANoteThatTheNextStartTellsAboutOnce) {
    test::TempDir tmp;
    const fs::path folder = tmp / "crashes";
    ASSERT_EQ(run_probe(folder), 0);
    EXPECT_TRUE(crash_notes(folder).empty());

    const int code = run_probe(folder, {}, true);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, HUNG);
    const std::string note = only_note(folder);
#ifdef _WIN32
    EXPECT_NE(note.find("unhandled exception 0xE0564C4D"), std::string::npos) << note;
    const auto report = latest_crash_report(folder);
    ASSERT_TRUE(report && report->dump);
    // A minidump starts with its signature.
    EXPECT_EQ(test::read_bytes(*report->dump).substr(0, 4), "MDMP");
#else
    EXPECT_NE(note.find("fatal signal 11 (SIGSEGV)"), std::string::npos) << note;
#endif

    EXPECT_EQ(run_probe(folder), 3) << "the first start after the crash tells";
    EXPECT_EQ(run_probe(folder), 0) << "the next one does not";
}

struct CrashKind {
    const char* name;
    const char* kind;  // the probe's argument
    const char* note;  // what the note says, in part
    bool dump;         // a whole minidump (Windows)
    // Minidumps under Wine on a busy machine take up to a minute.
    const char* dump_time_limit_ms = "120000";
    // Where the system cannot report the crash itself (Wine, below): what it says instead, or
    // nullptr when the row does not apply there.
    const char* wine_note = "";
};

class EachCrashKind : public testing::TestWithParam<CrashKind> {};

// Wine ends a thread whose stack overflows without raising the exception on it: its only
// guard page sits at the bottom of the stack, with no room left for the report.
TEST_P(EachCrashKind, LeavesANoteAndTheNextStartSaysSo) {
    const CrashKind& row = GetParam();
    const bool wine_says_otherwise =
        test::under_wine() && (row.wine_note == nullptr || row.wine_note[0] != '\0');
    if (wine_says_otherwise && row.wine_note == nullptr) {
        GTEST_SKIP() << "Wine raises no exception for an overflowed stack";
    }
    test::TempDir tmp;
    const fs::path folder = tmp / "crashes";
    const int code = run_probe(folder, {row.kind, row.dump_time_limit_ms});
    EXPECT_NE(code, HUNG);
    EXPECT_NE(code, 0);
    const std::string note = only_note(folder);
    EXPECT_NE(note.find(wine_says_otherwise ? row.wine_note : row.note), std::string::npos) << note;
#ifdef _WIN32
    if (row.dump && !wine_says_otherwise) {
        const auto report = latest_crash_report(folder);
        ASSERT_TRUE(report && report->dump);
        EXPECT_EQ(test::read_bytes(*report->dump).substr(0, 4), "MDMP");
    }
#endif
    EXPECT_EQ(run_probe(folder), 3) << "the next start says so";
}

const CrashKind CRASH_KINDS[] = {
#ifdef _WIN32
    {"AccessViolation", "access-violation", "unhandled exception 0xC0000005", true},
    {"AccessViolationOnAThread", "thread-access-violation", "unhandled exception 0xC0000005", true},
    {"Abort", "abort", "abort called", true},
    {"UncaughtException", "terminate", "std::terminate called (exception St13runtime_error)", true},
    // Under Wine even the main thread's overflow raises nothing; what ends the process there
    // depends on timing, and it can hang for minutes on a busy machine.
    {"StackOverflow", "stack-overflow", "unhandled exception 0xC00000FD", true, "120000", nullptr},
    {"StackOverflowOnAThread", "thread-stack-overflow", "unhandled exception 0xC00000FD", true,
     "120000", nullptr},
    // MinGW leaves a vtable's pure slot empty (a weak reference to libstdc++'s handler that
    // the linker does not resolve): the call faults at address 0. The dump may then hang on
    // its stack walk under Wine, till its time limit.
    {"PureVirtualCall", "pure-virtual",
     "unhandled exception 0xC0000005 at address 0x0000000000000000", false, "5000"},
    // The dump waits on the lock for its time limit; the note is already there.
    {"HeapLockedByAnotherThread", "heap-locked", "unhandled exception 0xC0000005", false, "2000"},
    // Ends at once, long before the dump's limit, with the first fault's note only.
    {"SecondFaultWhileReporting", "second-fault", "unhandled exception 0xC0000005", false,
     "600000"},
#else
    {"AccessViolation", "access-violation", "fatal signal 11 (SIGSEGV)", false},
    {"AccessViolationOnAThread", "thread-access-violation", "fatal signal 11 (SIGSEGV)", false},
    {"Abort", "abort", "fatal signal 6 (SIGABRT), time", false},
    {"UncaughtException", "terminate",
     "fatal signal 6 (SIGABRT) after std::terminate (exception St13runtime_error)", false},
    {"StackOverflow", "stack-overflow", "fatal signal 11 (SIGSEGV)", false},
    {"StackOverflowOnAThread", "thread-stack-overflow", "fatal signal 11 (SIGSEGV)", false},
    {"PureVirtualCall", "pure-virtual", "fatal signal 6 (SIGABRT) after std::terminate", false},
#endif
};

INSTANTIATE_TEST_SUITE_P(CrashReports, EachCrashKind, testing::ValuesIn(CRASH_KINDS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrashReports, TwoCrashesAtOnceLeaveTwoNotes) {
    test::TempDir tmp;
    const fs::path folder = tmp / "crashes";
    ASSERT_EQ(run_probe(folder), 0);
    std::vector<std::unique_ptr<test::ChildProcess>> probes;
    for (int i = 0; i < 2; ++i) probes.push_back(start_probe(folder, {"access-violation"}));
    for (auto& child : probes) EXPECT_NE(child->wait_for_exit(PROBE_LIMIT), -1);
    EXPECT_EQ(crash_notes(folder).size(), 2u);
}

// Reports whose note or dump alone is left (a crash that got no further) count as reports.
TEST(CrashReports, KeepsTheLastFiveCountingDumpsWithoutANote) {
    test::TempDir tmp;
    const fs::path folder = tmp / "crashes";
    // Six old reports, the names ordered as their times; the second and fourth are dumps only.
    for (int i = 1; i <= 6; ++i) {
        const std::string stem = "crash-00000000000" + std::to_string(i) + "-1";
        test::write_bytes(folder / (stem + (i == 2 || i == 4 ? ".dmp" : ".txt")), "old\n");
    }
    EXPECT_NE(run_probe(folder, {"access-violation"}), 0);

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("crash-", 0) == 0 && entry.path().extension() != ".dmp") {
            left.push_back(name);
        } else if (entry.path().extension() == ".dmp" &&
                   test::read_bytes(entry.path()) == "old\n") {
            left.push_back(name);
        }
    }
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 5u);
    // The start removed the first; the crash, which makes a sixth, the second.
    EXPECT_EQ(left[0], "crash-000000000003-1.txt");
    EXPECT_EQ(left[1], "crash-000000000004-1.dmp");
    EXPECT_EQ(left[3], "crash-000000000006-1.txt");
    EXPECT_NE(test::read_bytes(folder / left[4]), "old\n");
}

TEST(CrashReports, ADumpWithoutANoteIsToldAboutAndBundled) {
    test::TempDir tmp;
    const fs::path folder = tmp / "crashes";
    test::write_bytes(folder / "crash-000000000001-1.txt", "old\n");
    test::write_bytes(folder / "crash-000000000002-1.dmp", "MDMP");
    const auto report = latest_crash_report(folder);
    ASSERT_TRUE(report && report->dump);
    EXPECT_EQ(report->dump->filename(), "crash-000000000002-1.dmp");
    EXPECT_EQ(run_probe(folder), 3);
    EXPECT_EQ(run_probe(folder), 0);
}

}  // namespace
}  // namespace velmora
