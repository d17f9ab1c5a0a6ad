#include <gtest/gtest.h>

#include "diagnostics/crash_reports.hpp"
#include "settings/environment.hpp"
#include "settings/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Runs the probe (beside this test program) on `folder`; its exit code, or -1 when it did not
// exit normally (killed by a signal: a crash on POSIX).
int run_probe(const fs::path& folder, bool crash) {
    const test::ScopedEnv env("VELMORA_TEST_CRASH",
                              crash ? std::optional<std::string>("1") : std::nullopt);
#ifdef _WIN32
    const fs::path probe = executable_folder() / "velmora_crash_probe.exe";
    // cmd strips the outer pair of quotes.
    const std::string command =
        "\"\"" + probe.string() + "\" \"" + folder.string() + "\" >NUL 2>&1\"";
    return std::system(command.c_str());
#else
    const fs::path probe = executable_folder() / "velmora_crash_probe";
    const std::string command = "'" + probe.string() + "' '" + folder.string() + "'";
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    // The shell reports a child killed by a signal as 128 + the signal.
    const int code = WEXITSTATUS(status);
    return code > 128 ? -1 : code;
#endif
}

TEST(CrashReports, ACrashLeavesANoteThatTheNextStartTellsAboutOnce) {
    test::TempDir tmp;
    const fs::path folder = tmp / "crashes";
    ASSERT_EQ(run_probe(folder, false), 0);
    EXPECT_TRUE(crash_notes(folder).empty());

    EXPECT_NE(run_probe(folder, true), 0);
    const auto notes = crash_notes(folder);
    ASSERT_EQ(notes.size(), 1u);
    const std::string note = test::read_bytes(notes[0]);
    EXPECT_EQ(note.rfind("Velmora Companion ", 0), 0u) << note;
    EXPECT_EQ(note.back(), '\n');
    EXPECT_EQ(note.find('\n'), note.size() - 1) << "one line";
#ifdef _WIN32
    EXPECT_NE(note.find("unhandled exception 0xE0564C4D"), std::string::npos) << note;
    const auto report = latest_crash_report(folder);
    ASSERT_TRUE(report && report->dump);
    // A minidump starts with its signature.
    EXPECT_EQ(test::read_bytes(*report->dump).substr(0, 4), "MDMP");
#else
    EXPECT_NE(note.find("fatal signal 11 (SIGSEGV)"), std::string::npos) << note;
#endif

    EXPECT_EQ(run_probe(folder, false), 3) << "the first start after the crash tells";
    EXPECT_EQ(run_probe(folder, false), 0) << "the next one does not";
}

TEST(CrashReports, KeepsTheLastFive) {
    test::TempDir tmp;
    const fs::path folder = tmp / "crashes";
    // Five old reports; the names order them as their times do.
    for (int i = 1; i <= 6; ++i) {
        test::write_bytes(folder / ("crash-00000000000" + std::to_string(i) + "-1.txt"), "old\n");
    }
    EXPECT_NE(run_probe(folder, true), 0);
    const auto notes = crash_notes(folder);
    ASSERT_EQ(notes.size(), 5u);
    EXPECT_EQ(notes.front().filename(), "crash-000000000003-1.txt");
    EXPECT_NE(test::read_bytes(notes.back()), "old\n");
}

}  // namespace
}  // namespace velmora
