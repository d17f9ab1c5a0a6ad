#include <gtest/gtest.h>

#include "diagnostics/log_file.hpp"
#include "settings/constants.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(LogFile, EachEntryIsOneLineWithLocalTimeOffsetLevelAndText) {
    test::TempDir tmp;
    {
        LogFile log(tmp / "logs");
        log.write("info", "Watching C:\\Games\\SaveGames");
        log.write("", "Race saved \u2014 3 players");
        log.write("error", "first line\nsecond line\r\nthird");
        ASSERT_TRUE(log.flush(5s));
    }
    const auto lines = lines_of(test::read_bytes(tmp / "logs" / "velmora.log"));
    ASSERT_EQ(lines.size(), 3u);
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    EXPECT_NE(lines[0].find(" [info] Watching C:\\Games\\SaveGames"), std::string::npos);
    EXPECT_NE(lines[1].find(" [-] Race saved \u2014 3 players"), std::string::npos);
    EXPECT_NE(lines[2].find(" [error] first line \u21b5 second line \u21b5 third"),
              std::string::npos);
}

TEST(LogFile, TheStartLineNamesTheVersionAndTheSystem) {
    test::TempDir tmp;
    LogFile log(tmp.path());
    log.write_start_line();
    ASSERT_TRUE(log.flush(5s));
    const std::string text = test::read_bytes(tmp / "velmora.log");
    EXPECT_NE(text.find("Velmora Companion " + std::string(VERSION) + " started on "),
              std::string::npos);
#ifdef _WIN32
    EXPECT_NE(text.find("Windows"), std::string::npos) << text;
#endif
}

TEST(LogFile, RotatesAtTheSizeAndKeepsFiveFilesOfTheNewestLines) {
    test::TempDir tmp;
    LogFileOptions options;
    options.rotate_bytes = 400;
    {
        LogFile log(tmp.path(), options);
        for (int i = 0; i < 200; ++i) log.write("info", "line " + std::to_string(i));
        ASSERT_TRUE(log.flush(5s));
    }
    EXPECT_EQ(LogFile::files(tmp.path()).size(), 5u);
    EXPECT_FALSE(fs::exists(tmp / "velmora.5.log"));
    // Oldest file first, the lines run on without a gap and end with the newest.
    std::vector<int> numbers;
    for (int index = 4; index >= 0; --index) {
        const auto file = tmp.path() / LogFile::file_name(index);
        EXPECT_LE(fs::file_size(file), options.rotate_bytes);
        for (const auto& line : lines_of(test::read_bytes(file))) {
            numbers.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
        }
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 199);
    for (std::size_t k = 1; k < numbers.size(); ++k) EXPECT_EQ(numbers[k], numbers[k - 1] + 1);
}

// A log file that cannot be written (here its name is taken by a folder, which stops root as
// well as anyone) drops lines, tells once, and holds up nobody.
TEST(LogFile, AnUnwritableFileDropsLinesAndIsReportedOnce) {
    test::TempDir tmp;
    fs::create_directories(tmp / "velmora.log");
    std::mutex mutex;
    std::vector<std::string> told;
    LogFile log(tmp.path());
    log.set_failure_sink([&](const std::string& description) {
        const std::lock_guard lock(mutex);
        told.push_back(description);
    });
    for (int i = 0; i < 5; ++i) {
        log.write("info", "line " + std::to_string(i));
        ASSERT_TRUE(log.flush(5s));
    }
    const std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].empty());
}

TEST(LogFile, AFailureBeforeTheSinkIsSetIsToldWhenItIs) {
    test::TempDir tmp;
    test::write_bytes(tmp / "logs", "a file where the folder should be");
    LogFile log(tmp / "logs");
    log.write("info", "lost");
    ASSERT_TRUE(log.flush(5s));
    int calls = 0;
    log.set_failure_sink([&](const std::string&) { ++calls; });
    EXPECT_EQ(calls, 1);
    log.write("info", "lost too");
    ASSERT_TRUE(log.flush(5s));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmora
