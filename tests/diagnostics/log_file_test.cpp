#include <gtest/gtest.h>

#include "diagnostics/local_time.hpp"
#include "diagnostics/log_file.hpp"
#include "settings/constants.hpp"
#include "support/gate.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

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

// A log file that another program holds the way a log viewer does: open for reading, sharing
// reading and writing but not deletion, so that on Windows it can be neither moved, removed
// nor replaced. On other systems nothing stops a rename, so the log's move seam refuses it.
class HeldFile {
public:
    explicit HeldFile(const fs::path& path) : _path(path) {
#ifdef _WIN32
        _handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(_handle, INVALID_HANDLE_VALUE) << path;
#else
        const std::lock_guard lock(held_mutex());
        held().insert(path);
#endif
    }
    ~HeldFile() {
        release();
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    void release() {
#ifdef _WIN32
        if (_handle != INVALID_HANDLE_VALUE) CloseHandle(_handle);
        _handle = INVALID_HANDLE_VALUE;
#else
        const std::lock_guard lock(held_mutex());
        held().erase(_path);
#endif
    }

    // The move that the log uses in tests: refused when either name is held.
    static LogFileOptions options() {
        LogFileOptions options;
#ifndef _WIN32
        options.move_file = [](const fs::path& from, const fs::path& to) {
            {
                const std::lock_guard lock(held_mutex());
                if (held().count(from) != 0 || held().count(to) != 0) {
                    return std::make_error_code(std::errc::permission_denied);
                }
            }
            std::error_code error;
            fs::rename(from, to, error);
            return error;
        };
#endif
        return options;
    }

private:
#ifndef _WIN32
    static std::set<fs::path>& held() {
        static std::set<fs::path> paths;
        return paths;
    }
    static std::mutex& held_mutex() {
        static std::mutex mutex;
        return mutex;
    }
#endif
    fs::path _path;
#ifdef _WIN32
    HANDLE _handle = INVALID_HANDLE_VALUE;
#endif
};

// The numbers of the "line N" entries in the log files, oldest file first.
std::vector<int> numbered_lines(const fs::path& folder) {
    std::vector<int> numbers;
    for (int index = LOG_KEEP_FILES - 1; index >= 0; --index) {
        for (const auto& line : lines_of(test::read_or_empty(folder / LogFile::file_name(index)))) {
            const auto at = line.find("] line ");
            if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + 7)));
        }
    }
    return numbers;
}

// The first line of each log file, "" for a missing one; index 0 is velmora.log.
std::vector<std::string> first_lines(const fs::path& folder) {
    std::vector<std::string> out;
    for (int index = 0; index < LOG_KEEP_FILES; ++index) {
        const auto lines = lines_of(test::read_or_empty(folder / LogFile::file_name(index)));
        out.push_back(lines.empty() ? "" : lines.front());
    }
    return out;
}

// Five full log files, each starting with "generation N"; velmora.log is at its size.
LogFileOptions five_full_files(const fs::path& folder) {
    LogFileOptions options = HeldFile::options();
    options.rotate_bytes = 400;
    options.rotate_retry = 0ms;
    for (int index = 0; index < LOG_KEEP_FILES; ++index) {
        std::string text = "generation " + std::to_string(index) + "\n";
        text += std::string(options.rotate_bytes - text.size() - 1, 'x') + "\n";
        test::write_bytes(folder / LogFile::file_name(index), text);
    }
    return options;
}

struct HeldCase {
    const char* name;
    int held;                             // which log file a viewer holds
    std::vector<std::string> while_held;  // first line of velmora.log ... velmora.4.log
};

std::ostream& operator<<(std::ostream& out, const HeldCase& row) {
    return out << row.name;
}

class HeldLogFile : public ::testing::TestWithParam<HeldCase> {};

// While a file is held, the lines go on into velmora.log past its size; nothing newer than the
// held file moves and nothing but the oldest file goes. Once the viewer lets go, the next
// rotation ends where an unhindered one would have, and not a line is missing.
TEST_P(HeldLogFile, NoLineIsLostAndTheFilesStayInOrder) {
    test::TempDir tmp;
    const LogFileOptions options = five_full_files(tmp.path());
    HeldFile viewer(tmp.path() / LogFile::file_name(GetParam().held));
    int told = 0;
    {
        LogFile log(tmp.path(), options);
        log.set_failure_sink([&](const std::string&) { ++told; });
        for (int i = 0; i < 20; ++i) log.write("info", "line " + std::to_string(i));
        ASSERT_TRUE(log.flush(5s));

        EXPECT_EQ(first_lines(tmp.path()), GetParam().while_held);
        EXPECT_GT(fs::file_size(tmp.path() / "velmora.log"), 2 * options.rotate_bytes);
        EXPECT_FALSE(fs::exists(tmp.path() / LogFile::rotating_name()));

        viewer.release();
        for (int i = 20; i < 23; ++i) log.write("info", "line " + std::to_string(i));
        ASSERT_TRUE(log.flush(5s));
    }
    EXPECT_EQ(told, 0);
    EXPECT_EQ(first_lines(tmp.path()),
              (std::vector<std::string>{first_lines(tmp.path())[0], "generation 0", "generation 1",
                                        "generation 2", "generation 3"}));
    EXPECT_FALSE(fs::exists(tmp.path() / LogFile::rotating_name()));
    EXPECT_EQ(LogFile::files(tmp.path()).size(), 5u);
    std::vector<int> expected(23);
    for (int i = 0; i < 23; ++i) expected[i] = i;
    EXPECT_EQ(numbered_lines(tmp.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    LogFile, HeldLogFile,
    ::testing::Values(
        // The first move fails: not a file changes but velmora.log.
        HeldCase{"Current",
                 0,
                 {"generation 0", "generation 1", "generation 2", "generation 3", "generation 4"}},
        // The oldest went and the one above it moved up; the held one and the newer stay.
        HeldCase{"Second", 2, {"generation 0", "generation 1", "generation 2", "", "generation 3"}},
        // The oldest cannot be replaced: nothing moves.
        HeldCase{"Oldest",
                 4,
                 {"generation 0", "generation 1", "generation 2", "generation 3", "generation 4"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed rotation is not tried again at every line: the next try waits for the interval.
TEST(LogFile, AFailedRotationWaitsForTheIntervalBeforeTheNextTry) {
    test::TempDir tmp;
    LogFileOptions options = five_full_files(tmp.path());
    options.rotate_retry = 1h;
    HeldFile viewer(tmp.path() / "velmora.log");
    LogFile log(tmp.path(), options);
    log.write("info", "line 0");
    ASSERT_TRUE(log.flush(5s));
    viewer.release();
    log.write("info", "line 1");
    ASSERT_TRUE(log.flush(5s));
    EXPECT_EQ(first_lines(tmp.path()),
              (std::vector<std::string>{"generation 0", "generation 1", "generation 2",
                                        "generation 3", "generation 4"}));
    EXPECT_EQ(numbered_lines(tmp.path()), (std::vector<int>{0, 1}));
}

// The program ended between the moves of a rotation: the file set aside is finished first,
// between velmora.log and the older ones, and no file is overwritten.
TEST(LogFile, ARotationCutShortIsFinishedByTheNext) {
    test::TempDir tmp;
    LogFileOptions options;
    options.rotate_bytes = 400;
    test::write_bytes(tmp / "velmora.1.log", "generation 1\n");
    test::write_bytes(tmp.path() / LogFile::rotating_name(), "set aside\n");
    test::write_bytes(tmp / "velmora.log", "generation 0\n" + std::string(400, 'x') + "\n");
    EXPECT_EQ(LogFile::files(tmp.path()).at(1), tmp.path() / LogFile::rotating_name());
    {
        LogFile log(tmp.path(), options);
        log.write("info", "line 0");
        ASSERT_TRUE(log.flush(5s));
    }
    EXPECT_EQ(first_lines(tmp.path()),
              (std::vector<std::string>{first_lines(tmp.path())[0], "generation 0", "set aside",
                                        "generation 1", ""}));
    EXPECT_FALSE(fs::exists(tmp.path() / LogFile::rotating_name()));
    EXPECT_EQ(numbered_lines(tmp.path()), (std::vector<int>{0}));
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

// Ways a log file stops taking lines that hold for root as well as anyone.
enum class Break { NameTakenByAFolder, FolderReplacedByAFile };

// A log file already there steps aside while its name is taken.
void break_log(Break how, const fs::path& folder) {
    if (how == Break::NameTakenByAFolder) {
        if (fs::exists(folder / "velmora.log")) {
            fs::rename(folder / "velmora.log", folder / "velmora.log.away");
        }
        fs::create_directories(folder / "velmora.log");
    } else {
        fs::rename(folder, fs::path(folder).concat(".away"));
        test::write_bytes(folder, "a file where the folder was");
    }
}

void mend_log(Break how, const fs::path& folder) {
    if (how == Break::NameTakenByAFolder) {
        fs::remove(folder / "velmora.log");
        if (fs::exists(folder / "velmora.log.away")) {
            fs::rename(folder / "velmora.log.away", folder / "velmora.log");
        }
    } else {
        fs::remove(folder);
        fs::rename(fs::path(folder).concat(".away"), folder);
    }
}

struct UnwritableCase {
    const char* name;
    Break how;
    std::size_t max_lines;
    std::size_t max_bytes;
    int written;  // lines handed over while the file cannot be written
    int lost;     // the oldest of them, which do not fit in memory
};

std::ostream& operator<<(std::ostream& out, const UnwritableCase& row) {
    return out << row.name;
}

class UnwritableLogFile : public ::testing::TestWithParam<UnwritableCase> {};

const std::string STAMP = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";

// Lines that cannot be written wait for the file to take lines again; those that had to go
// leave one line that says how many and between which times. Each spell of failures is told
// once, and lines still waiting at close get one more try.
TEST_P(UnwritableLogFile, KeepsTheLinesAndLeavesATraceOfThoseItCouldNotKeep) {
    const UnwritableCase& row = GetParam();
    test::TempDir tmp;
    const fs::path folder = tmp / "logs";
    fs::create_directories(folder);
    LogFileOptions options;
    options.max_unwritten_lines = row.max_lines;
    options.max_unwritten_bytes = row.max_bytes;
    std::mutex mutex;
    std::vector<std::string> told;
    const auto told_count = [&] {
        const std::lock_guard lock(mutex);
        return told.size();
    };
    std::string first_lost_at;
    std::string last_lost_at;
    {
        LogFile log(folder, options);
        log.set_failure_sink([&](const std::string& description) {
            const std::lock_guard lock(mutex);
            told.push_back(description);
        });
        break_log(row.how, folder);
        for (int i = 0; i < row.written; ++i) {
            if (i == 0) first_lost_at = iso_local_time(std::chrono::system_clock::now());
            log.write("info", "line " + std::to_string(i));
            if (i == row.lost - 1) last_lost_at = iso_local_time(std::chrono::system_clock::now());
            ASSERT_TRUE(log.flush(5s));
        }
        EXPECT_EQ(told_count(), 1u);

        mend_log(row.how, folder);
        log.write("info", "line " + std::to_string(row.written));
        ASSERT_TRUE(log.flush(5s));

        std::vector<int> expected;
        for (int i = row.lost; i <= row.written; ++i) expected.push_back(i);
        EXPECT_EQ(numbered_lines(folder), expected);
        const auto lines = lines_of(test::read_or_empty(folder / "velmora.log"));
        const std::regex notice("^" + STAMP + R"( \[error\] (\d+) lines could not be written )" +
                                "between (" + STAMP + ") and (" + STAMP + R"()\.$)");
        struct Notice {
            std::size_t at;
            std::string count, first, last;
        };
        std::vector<Notice> notices;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            std::smatch match;
            if (std::regex_match(lines[k], match, notice)) {
                notices.push_back({k, match[1], match[2], match[3]});
            }
        }
        if (row.lost == 0) {
            EXPECT_TRUE(notices.empty());
        } else {
            ASSERT_EQ(notices.size(), 1u) << test::read_or_empty(folder / "velmora.log");
            EXPECT_EQ(notices[0].at, 0u) << "the trace stands where the lost lines were";
            EXPECT_EQ(notices[0].count, std::to_string(row.lost));
            EXPECT_LE(first_lost_at, notices[0].first);
            EXPECT_LE(notices[0].first, notices[0].last);
            EXPECT_LE(notices[0].last, last_lost_at);
        }

        // A second spell is told again; what waits at close is written then.
        break_log(row.how, folder);
        log.write("info", "line " + std::to_string(row.written + 1));
        ASSERT_TRUE(log.flush(5s));
        EXPECT_EQ(told_count(), 2u);
        mend_log(row.how, folder);
    }
    // Where nothing can be kept, the close leaves the trace of that line instead.
    const std::string last = lines_of(test::read_or_empty(folder / "velmora.log")).back();
    EXPECT_NE(last.find(row.max_lines > 0 ? "] line " + std::to_string(row.written + 1)
                                          : std::string("] 1 lines could not be written")),
              std::string::npos)
        << last;
}

// A line here is about 45 bytes: "2026-12-17T14:03:05.123+01:00 [info] line 1\n".
INSTANTIATE_TEST_SUITE_P(
    LogFile, UnwritableLogFile,
    ::testing::Values(
        UnwritableCase{"AllKept", Break::NameTakenByAFolder, 500, 64 * 1024, 6, 0},
        UnwritableCase{"AllKeptInAFolderThatIsBack", Break::FolderReplacedByAFile, 500, 64 * 1024,
                       6, 0},
        UnwritableCase{"MoreLinesThanKept", Break::NameTakenByAFolder, 4, 64 * 1024, 10, 6},
        UnwritableCase{"MoreBytesThanKept", Break::FolderReplacedByAFile, 500, 100, 10, 8},
        UnwritableCase{"NothingKept", Break::NameTakenByAFolder, 0, 64 * 1024, 3, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines dropped because the writer was far behind leave the same trace.
TEST(LogFile, LinesDroppedWhileTheWriterIsBehindAreCounted) {
    test::TempDir tmp;
    LogFileOptions options = five_full_files(tmp.path());
    options.max_pending = 3;
    test::Gate moving;
    test::Gate release;
    auto move = options.move_file;
    options.move_file = [&](const fs::path& from, const fs::path& to) {
        moving.open();
        release.wait();
        if (move) return move(from, to);
        std::error_code error;
        fs::rename(from, to, error);
        return error;
    };
    {
        LogFile log(tmp.path(), options);
        log.write("info", "line 0");
        moving.wait();  // the writer is held in a rotation
        for (int i = 1; i <= 10; ++i) log.write("info", "line " + std::to_string(i));
        release.open();
        ASSERT_TRUE(log.flush(5s));
    }
    EXPECT_EQ(numbered_lines(tmp.path()), (std::vector<int>{0, 1, 2, 3}));
    const std::string text = test::read_or_empty(tmp / "velmora.log");
    EXPECT_NE(text.find("] 7 lines could not be written between "), std::string::npos) << text;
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
