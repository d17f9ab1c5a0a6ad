// The real program crashed on purpose (VELMORA_TEST_CRASH=1, which only tests set), then
// started again: the crash note is there and the log on disk says so.

#include "diagnostics/crash_reports.hpp"
#include "support/child_process.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Both runs get the same app-data folders under the test's temporary one, which is how the second
// start can find the note left by the first. Qt's offscreen platform needs no display, and leak
// detection is off so that a sanitizer build does not turn a leak report into a different exit
// code.
std::unique_ptr<ChildProcess> start_program(const std::filesystem::path& exe, const TempDir& dir,
                                            bool crash) {
    std::vector<std::pair<std::string, std::string>> environment = {
        {"APPDATA", (dir / "appdata").string()},
        {"LOCALAPPDATA", (dir / "local").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"ASAN_OPTIONS", "detect_leaks=0"},
        {"VELMORA_TEST_CRASH", crash ? "1" : "0"}};
    return std::make_unique<ChildProcess>(std::vector<std::string>{exe.string()},
                                          ChildOptions{{}, exe.parent_path(), environment});
}

TEST(CrashReport, TheRealProgramLeavesANoteAndTheNextStartLogsIt) {
    TempDir dir;
    const auto program = dir / "program";
    std::filesystem::create_directories(program);
    const auto exe = program / "velmora-companion";
    std::filesystem::copy_file(VELMORA_COMPANION_EXE, exe);

    // Set in the server's handler while the test polls it, hence atomic.
    std::atomic<bool> running{false};
    LocalServer server;
    server.server().Get("/admin/season/active", [&](const auto&, auto& res) {
        running = true;
        res.set_content(R"({"season": null})", "application/json");
    });
    server.start();
    write_bytes(dir / "appdata" / "Velmora" / "config.json",
                R"({"server_url": ")" + server.url() + R"("})");

    // 128 plus the signal number is the usual code for a process ended by a signal: 128 + 11 = 139
    // here. An ordinary exit after the crash would not match.
    EXPECT_EQ(start_program(exe, dir, true)->wait_for_exit(60s), 128 + SIGSEGV);
    const auto crashes = dir / "local" / "Velmora" / "crashes";
    const auto notes = crash_notes(crashes);
    // Has to stop the test on failure, since the next line indexes the first note.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(read_bytes(notes[0]).find("fatal signal 11 (SIGSEGV)"), std::string::npos);

    const auto again = start_program(exe, dir, false);
    ASSERT_TRUE(wait_until([&] { return running.load(); }, 60s));
    const auto log = dir / "local" / "Velmora" / "logs" / "velmora.log";
    // Polled because the season request can arrive before the notice is on disk. A timeout prints
    // whatever the log held.
    EXPECT_TRUE(wait_until(
        [&] { return read_or_empty(log).find(std::string(CRASH_NOTICE)) != std::string::npos; },
        30s))
        << read_or_empty(log);
    again->request_close();
    EXPECT_EQ(again->wait_for_exit(30s), 0);
    EXPECT_NE(read_or_empty(log).find("started on "), std::string::npos);
}

}  // namespace
}  // namespace velmora::test
