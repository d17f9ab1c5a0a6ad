/*
 * Checks that the lines shown in the window also reach the log file on disk, and that trouble with
 * that file is told in the window. The fixture hands its one LogFile to each App it makes; lines
 * go in through _log_msg and are read back from the temporary folder. Reading needs a flush first,
 * and notices about a failed write need the event loop to run before they can be counted.
 */
#include "app_harness.hpp"

#include "diagnostics/crash_reports.hpp"
#include "settings/constants.hpp"
#include "ui/qt_text.hpp"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

class LogOnDisk : public testing::Test {
protected:
    // Windows made in one test share the same log, so the file gathers the lines of all of them.
    std::unique_ptr<App> make(bool crashed_last_time = false) {
        harness.save_settings(Json::object());
        AppOptions options = harness.options();
        options.log_file = log;
        options.crashed_last_time = crashed_last_time;
        return std::make_unique<App>(std::move(options));
    }

    // The flush comes first so that queued lines are in the file when it is read. EXPECT is used
    // because gtest's ASSERT macros cannot leave a function that returns a value.
    std::string disk_text() {
        EXPECT_TRUE(log->flush(5s));
        return read_or_empty(harness.dir / "logs" / "velmora.log");
    }

    // Declared before the log, whose initializer uses the harness's folder.
    Harness harness;
    std::shared_ptr<LogFile> log = std::make_shared<LogFile>(harness.dir / "logs");
};

TEST_F(LogOnDisk, EveryLineOfTheWindowsLogGoesToTheFileAfterTheStartLine) {
    auto app = make();
    app->_log_msg(QStringLiteral("Watching C:\\Saves"), QStringLiteral("info"));
    app->_log_msg(QStringLiteral("\u2714 Race saved"), QStringLiteral("success"));
    const std::string text = disk_text();
    const auto start = text.find("] Velmora Companion " + std::string(VERSION) + " started on ");
    const auto watching = text.find("[info] Watching C:\\Saves\n");
    const auto saved = text.find("[success] \u2714 Race saved\n");
    // npos is the largest size_t, so without these checks a missing last line would still pass the
    // order comparison below.
    ASSERT_NE(start, std::string::npos) << text;
    ASSERT_NE(watching, std::string::npos) << text;
    ASSERT_NE(saved, std::string::npos) << text;
    EXPECT_LT(start, watching);
    EXPECT_LT(watching, saved);
}

TEST_F(LogOnDisk, ACrashLastTimeIsToldInTheWindowAndTheFile) {
    auto app = make(true);
    EXPECT_EQ(log_lines(*app).front(), qtext(CRASH_NOTICE));
    EXPECT_NE(disk_text().find(std::string(CRASH_NOTICE)), std::string::npos);

    // Only the window is checked here: the shared file still holds the notice from the first App.
    auto calm = make(false);
    EXPECT_EQ(log_lines(*calm).front(), QString());
}

TEST_F(LogOnDisk, AFileThatCannotBeWrittenIsToldInTheWindowOnceEachTimeItStops) {
    const auto file = harness.dir / "logs" / "velmora.log";
    // The log's name is taken by a folder: no line can be written.
    std::filesystem::create_directories(file);
    auto app = make();
    for (int i = 0; i < 3; ++i) app->_log_msg(QStringLiteral("line %1").arg(i));
    // Flush is expected to succeed although nothing can be written: it tells that the lines were
    // tried, not that they are on disk.
    ASSERT_TRUE(log->flush(5s));
    const auto told = [&] {
        int count = 0;
        for (const QString& line : log_lines(*app)) {
            if (line.startsWith(QStringLiteral("Could not write the log file"))) ++count;
        }
        return count;
    };
    ASSERT_TRUE(wait_until([&] { return told() > 0; }));
    // Gives a wrongly repeated notice time to show up before the exact count: three failed lines
    // must give one notice.
    pump(100ms);
    EXPECT_EQ(told(), 1);

    // Writable again: the waiting lines reach the file; the next failure is told anew.
    std::filesystem::remove(file);
    app->_log_msg(QStringLiteral("line 3"));
    const std::string text = disk_text();
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(text.find("] line " + std::to_string(i) + "\n"), std::string::npos) << text;
    }
    // Moving the file away frees its name for a folder, which makes writing fail a second time.
    // The count must go from 1 to 2.
    std::filesystem::rename(file, harness.dir / "logs" / "velmora.old");
    std::filesystem::create_directories(file);
    app->_log_msg(QStringLiteral("line 4"));
    ASSERT_TRUE(log->flush(5s));
    ASSERT_TRUE(wait_until([&] { return told() > 1; }));
    pump(100ms);
    EXPECT_EQ(told(), 2);
}

}  // namespace
}  // namespace velmora::test
