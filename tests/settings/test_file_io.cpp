#include "settings/file_io.hpp"
#include "settings/platform_files.hpp"

#include "support/file_times.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::system_error_text;
namespace win_error = test::win_error;
using test::TempDir;
using test::write_bytes;

TEST(ReadFile, ReadsWholeFileWithAnyBytes) {
    TempDir dir;
    const std::string bytes = std::string("a\0b\r\n\xFF", 6) + std::string(100000, 'x');
    write_bytes(dir / "f.bin", bytes);
    std::string out = "previous";
    EXPECT_FALSE(read_file(dir / "f.bin", out).has_value());
    EXPECT_EQ(out, bytes);

    write_bytes(dir / "empty", "");
    EXPECT_FALSE(read_file(dir / "empty", out).has_value());
    EXPECT_EQ(out, "");
}

TEST(ReadFile, TellsAbsenceFromOtherFailures) {
    TempDir dir;
    write_bytes(dir / "file", "x");
    const struct {
        const char* name;
        fs::path path;
        bool absent;
        std::string description;
    } cases[] = {
        {"missing_file", dir / "missing.json", true,
         system_error_text(ENOENT, win_error::file_not_found)},
        {"missing_folder", dir / "no" / "such.json", true,
         system_error_text(ENOENT, win_error::path_not_found)},
        {"file_as_folder", dir / "file" / "x.json", true,
         system_error_text(ENOTDIR, win_error::path_not_found)},
        {"folder", dir.path(), false, system_error_text(EISDIR, win_error::access_denied)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "previous";
        const auto error = read_file(c.path, out);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->absent, c.absent);
        EXPECT_EQ(error->description, c.description);
        EXPECT_EQ(out, "");
    }
}

TEST(WriteFileReplacing, ReplacesTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir / "outbox.json";
    const fs::path temp = dir / "outbox.tmp";
    EXPECT_FALSE(write_file_replacing(target, temp, "[1]").has_value());
    EXPECT_EQ(read_bytes(target), "[1]");
    write_bytes(temp, "left over from an earlier failure, longer than the new text");
    EXPECT_FALSE(write_file_replacing(target, temp, "[]").has_value());
    EXPECT_EQ(read_bytes(target), "[]");
    EXPECT_FALSE(fs::exists(temp));
}

// More pieces than one gathered write call takes (1024 on Linux), empty ones among them.
TEST(WriteFileReplacing, WritesPiecesInOrder) {
    TempDir dir;
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
    texts.push_back(std::string(300000, 'x'));
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::string joined;
    for (const std::string& text : texts) joined += text;
    EXPECT_FALSE(write_file_replacing(dir / "f.json", dir / "f.tmp", pieces).has_value());
    EXPECT_EQ(read_bytes(dir / "f.json"), joined);
}

TEST(WriteFileReplacing, FailureKeepsTheOldTargetWhole) {
    TempDir dir;
    const fs::path target = dir / "outbox.json";
    write_bytes(dir / "busy" / "inside", "x");  // a non-empty folder cannot be replaced
    fs::create_directories(dir / "folder.tmp");
    const struct {
        const char* name;
        fs::path target;
        fs::path temp;
        bool temp_left;
    } cases[] = {
        {"move_over_non_empty_folder", dir / "busy", dir / "a.tmp", false},
        {"temp_folder_missing", target, dir / "gone" / "outbox.tmp", false},
        {"temp_is_a_folder", target, dir / "folder.tmp", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(target, "[\"old\"]");
        const auto error = write_file_replacing(c.target, c.temp, "[\"new\"]");
        ASSERT_TRUE(error.has_value());
        EXPECT_FALSE(error->description.empty());
        EXPECT_EQ(read_bytes(target), "[\"old\"]");
        EXPECT_EQ(read_bytes(dir / "busy" / "inside"), "x");
        EXPECT_EQ(fs::exists(c.temp), c.temp_left);
    }
}

// A user or a sync tool may mark the file read-only; a save replaces it all the same.
TEST(WriteFileReplacing, ReplacesAReadOnlyTarget) {
    TempDir dir;
    const fs::path target = dir / "outbox.json";
    write_bytes(target, "[\"old\"]");
    fs::permissions(target, fs::perms::owner_read);
    const auto error = write_file_replacing(target, dir / "outbox.tmp", "[\"new\"]");
    EXPECT_FALSE(error.has_value()) << error->description;
    EXPECT_EQ(read_bytes(target), "[\"new\"]");
    EXPECT_FALSE(fs::exists(dir / "outbox.tmp"));
}

#ifndef _WIN32
// No file system here fails a folder flush on demand, so the flush itself is swapped out.
class FolderSyncAnswering {
public:
    explicit FolderSyncAnswering(int code) {
        answer() = code;
        _previous = platform::replace_folder_sync([](int) { return answer(); });
    }
    ~FolderSyncAnswering() { platform::replace_folder_sync(_previous); }
    FolderSyncAnswering(const FolderSyncAnswering&) = delete;
    FolderSyncAnswering& operator=(const FolderSyncAnswering&) = delete;

private:
    static int& answer() {
        static int code = 0;
        return code;
    }
    platform::FolderSync _previous;
};

// Until the folder is flushed a power cut may bring the old file back, so a failed flush is
// a failed save; only a file system that cannot flush folders at all is let off.
TEST(WriteFileReplacing, AFailedFolderFlushFailsTheSave) {
    const struct {
        const char* name;
        int code;
        bool fails;
    } cases[] = {
        {"io_error", EIO, true},
        {"disk_full", ENOSPC, true},
        {"cannot_flush_folders", EINVAL, false},
        {"not_supported", ENOTSUP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir / "outbox.json";
        write_bytes(target, "[\"old\"]");
        const FolderSyncAnswering sync(c.code);
        const auto error = write_file_replacing(target, dir / "outbox.tmp", "[\"new\"]");
        ASSERT_EQ(error.has_value(), c.fails);
        if (c.fails) {
            EXPECT_EQ(error->description, system_error_text(c.code, 0));
        }
        // The move itself went through either way.
        EXPECT_EQ(read_bytes(target), "[\"new\"]");
        EXPECT_FALSE(fs::exists(dir / "outbox.tmp"));
    }
}
#endif

TEST(WriteFilePlain, EmptiesThenWrites) {
    TempDir dir;
    const fs::path file = dir / "Velmora_TotalPoints.txt";
    EXPECT_FALSE(write_file_plain(file, "152000").has_value());
    EXPECT_FALSE(write_file_plain(file, "37").has_value());
    EXPECT_EQ(read_bytes(file), "37");
    EXPECT_FALSE(write_file_plain(file, "").has_value());
    EXPECT_EQ(read_bytes(file), "");

    const auto error = write_file_plain(dir / "no" / "file.txt", "0");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description, system_error_text(ENOENT, win_error::path_not_found));
}

TEST(MakeFolders, CreatesMissingParentsAndAcceptsExisting) {
    TempDir dir;
    const fs::path deep = dir / "a" / "b" / "c";
    EXPECT_FALSE(make_folders(deep).has_value());
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_FALSE(make_folders(deep).has_value());
    EXPECT_FALSE(make_folders(dir / "a" / "d" / "").has_value());
    EXPECT_TRUE(fs::is_directory(dir / "a" / "d"));

    write_bytes(dir / "file", "x");
    const struct {
        const char* name;
        fs::path folder;
    } blocked[] = {
        {"is_a_file", dir / "file"},
        {"below_a_file", dir / "file" / "sub"},
    };
    for (const auto& c : blocked) {
        SCOPED_TRACE(c.name);
        const auto error = make_folders(c.folder);
        ASSERT_TRUE(error.has_value());
        EXPECT_FALSE(error->description.empty());
        EXPECT_EQ(read_bytes(dir / "file"), "x");
    }
}

TEST(StatPath, FileFolderAndAbsence) {
    TempDir dir;
    const fs::path file = dir / "LastSeasonRace.csv";
    write_bytes(file, "12345");
    // A sub-millisecond part checks that the millisecond figure is cut, not rounded.
    using namespace std::chrono;
    const auto written = sys_days{2026y / 3 / 14} + 15h + 9min + 26s + 535ms + 897us;
    test::set_modified_time(file, written);
    const std::int64_t expected_ms =
        duration_cast<milliseconds>(written.time_since_epoch()).count();

    FileStat status;
    EXPECT_FALSE(stat_path(file, status).has_value());
    EXPECT_TRUE(status.exists);
    EXPECT_FALSE(status.is_folder);
    EXPECT_EQ(status.size, 5u);
    EXPECT_EQ(status.mtime_ms, expected_ms);
    EXPECT_NEAR(status.mtime_seconds, static_cast<double>(expected_ms) / 1000.0 + 0.000897, 1e-6);

    EXPECT_FALSE(stat_path(dir.path(), status).has_value());
    EXPECT_TRUE(status.exists);
    EXPECT_TRUE(status.is_folder);

    for (const fs::path& missing : {dir / "missing", dir / "LastSeasonRace.csv" / "x"}) {
        SCOPED_TRACE(missing.string());
        status.exists = true;
        EXPECT_FALSE(stat_path(missing, status).has_value());
        EXPECT_FALSE(status.exists);
    }
}

}  // namespace
}  // namespace velmora
