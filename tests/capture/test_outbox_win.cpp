// Windows' own behaviour of the outbox file and its lock: replacing a file that another program
// holds open, and two processes taking the lock at the same moment.

#include "capture/outbox.hpp"
#include "capture/outbox_lock.hpp"
#include "event_log.hpp"
#include "settings/windows_text.hpp"
#include "support/temp_dir.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::EventLog;
using test::read_bytes;
using test::TempDir;

Json payload_numbered(int number) {
    return Json{{"streamer_username", "alice"}, {"csv_content", "row " + std::to_string(number)}};
}

// Another program (a virus scanner, a backup tool) reading the file without FILE_SHARE_DELETE.
HANDLE hold_open(const fs::path& file) {
    return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(OutboxOnWindows, FileHeldOpenByAnotherProgramFailsTheSaveAfterRetriesAndKeepsItWhole) {
    TempDir dir;
    const fs::path queue = dir / "outbox.json";
    EventLog log;
    Outbox outbox(queue);
    outbox.enqueue("race", payload_numbered(1), log.sink());
    const std::string first = read_bytes(queue);
    ASSERT_FALSE(first.empty());

    HANDLE holder = hold_open(queue);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << windows::describe_error(GetLastError());
    const auto started = std::chrono::steady_clock::now();
    outbox.enqueue("royale", payload_numbered(2), log.sink());
    const auto waited = std::chrono::steady_clock::now() - started;
    CloseHandle(holder);

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "Could not save pending results to disk: ";
    EXPECT_EQ(lines[0].first.rfind(prefix, 0), 0u) << lines[0].first;
    EXPECT_GT(lines[0].first.size(), prefix.size()) << "carries the system's description";
    EXPECT_EQ(lines[0].second, "error");
    // The move was tried again for a while before giving up.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_EQ(read_bytes(queue), first) << "the old file stays whole";
    EXPECT_FALSE(fs::exists(dir / "outbox.tmp"));
    EXPECT_EQ(outbox.size(), 2u);

    // Once the other program lets go, the next save writes everything, and says so.
    outbox.enqueue("race", payload_numbered(3), log.sink());
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].first, "Pending results saved to disk again.");
    const auto saved = parse_json(read_bytes(queue));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 3u);
}

TEST(OutboxOnWindows, FileReleasedDuringTheRetriesIsSaved) {
    TempDir dir;
    const fs::path queue = dir / "outbox.json";
    EventLog log;
    Outbox outbox(queue);
    outbox.enqueue("race", payload_numbered(1), log.sink());

    HANDLE holder = hold_open(queue);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << windows::describe_error(GetLastError());
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        CloseHandle(holder);
    });
    outbox.enqueue("royale", payload_numbered(2), log.sink());
    release.join();

    EXPECT_TRUE(log.lines().empty()) << log.lines().front().first;
    const auto saved = parse_json(read_bytes(queue));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 2u);
}

// A program holding the file open without sharing at start: the file cannot be read now, so it
// is neither taken for unreadable nor replaced; once it is let go, the next try reads it,
// merges and saves.
TEST(OutboxOnWindows, SharingViolationAtStartIsCannotReadNow) {
    TempDir dir;
    const fs::path queue = dir / "outbox.json";
    const std::string theirs = R"([{"kind": "race", "payload": {"csv_content": "waiting"}}])";
    test::write_bytes(queue, theirs);
    HANDLE holder = CreateFileW(queue.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << windows::describe_error(GetLastError());
    EXPECT_EQ(read_outbox_file(queue).state, OutboxFileRead::State::out_of_reach);

    EventLog log;
    Outbox outbox(queue);
    outbox.enqueue("royale", payload_numbered(1), log.sink());
    CloseHandle(holder);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(read_bytes(queue), theirs);

    outbox.retry_unsaved(log.sink());
    const auto saved = parse_json(read_bytes(queue));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 2u);
    EXPECT_EQ((*saved)[0], parse_json(theirs).value()[0]);
    EXPECT_EQ(log.lines().back().first, "Pending results saved to disk again.");
}

// A user or a sync tool marked the file read-only: the next save replaces it all the same.
TEST(OutboxOnWindows, ReadOnlyFileIsReplacedBySave) {
    TempDir dir;
    const fs::path queue = dir / "outbox.json";
    EventLog log;
    Outbox outbox(queue);
    outbox.enqueue("race", payload_numbered(1), log.sink());
    ASSERT_TRUE(SetFileAttributesW(queue.c_str(), FILE_ATTRIBUTE_READONLY));

    outbox.enqueue("royale", payload_numbered(2), log.sink());
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().first;
    const auto saved = parse_json(read_bytes(queue));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 2u);
}

// How another program has outbox.lock open while this process takes the lock. Virus
// scanners, backup and indexing tools open files like the first rows; a copy of this
// program holds the lock itself.
struct LockFileOpener {
    const char* name;
    DWORD access;
    DWORD share;
    bool holds_lock;
    const char* answer;  // "took", "elsewhere" or "failed" (an OS error, not another copy)
};

TEST(OutboxLockOnWindows, OnlyTheLockItselfMeansHeldElsewhere) {
    constexpr DWORD ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const LockFileOpener cases[] = {
        {"scanner_sharing_everything", GENERIC_READ, ALL, false, "took"},
        {"writer_sharing_everything", GENERIC_READ | GENERIC_WRITE, ALL, false, "took"},
        {"backup_sharing_reading_only", GENERIC_READ, FILE_SHARE_READ, false, "took"},
        {"opener_sharing_nothing", GENERIC_READ, 0, false, "failed"},
        {"another_holder_of_the_lock", GENERIC_READ | GENERIC_WRITE, ALL, true, "elsewhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "Velmora";
        fs::create_directories(folder);
        HANDLE other = CreateFileW((folder / "outbox.lock").c_str(), c.access, c.share, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE) << windows::describe_error(GetLastError());
        OVERLAPPED whole{};
        if (c.holds_lock) {
            ASSERT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                   MAXDWORD, MAXDWORD, &whole));
        }

        bool held_elsewhere = true;
        const auto refused = acquire_outbox_lock(folder, &held_elsewhere);
        const std::string answer = !refused ? "took" : held_elsewhere ? "elsewhere" : "failed";
        EXPECT_EQ(answer, c.answer) << refused.value_or("");
        EXPECT_EQ(holds_outbox_lock(folder), !refused);
        if (refused && !held_elsewhere) {
            EXPECT_EQ(refused->find("another running copy"), std::string::npos) << *refused;
        }
        if (!refused) {
            // The outbox is saved while the other program keeps the lock file open.
            EventLog log;
            Outbox outbox(folder / "outbox.json");
            outbox.enqueue("race", payload_numbered(1), log.sink());
            EXPECT_TRUE(log.lines().empty()) << log.lines().front().first;
            EXPECT_TRUE(fs::exists(folder / "outbox.json"));
        }
        if (c.holds_lock) UnlockFileEx(other, 0, MAXDWORD, MAXDWORD, &whole);
        CloseHandle(other);
    }
}

// The child side of the race below: takes the lock, writes what happened, holds the lock until
// the parent says so. Run only as a child process (disabled in ordinary runs).
TEST(OutboxLockChild, DISABLED_TakeAndHold) {
    const char* folder = std::getenv("VELMORA_LOCK_FOLDER");
    const char* report = std::getenv("VELMORA_LOCK_REPORT");
    ASSERT_TRUE(folder && report);
    bool held_elsewhere = false;
    const auto refused = acquire_outbox_lock(fs::u8path(folder), &held_elsewhere);
    const std::string answer = !refused ? "took" : held_elsewhere ? "elsewhere" : "failed";
    test::write_bytes(fs::u8path(std::string(report) + ".tmp"), answer);
    fs::rename(fs::u8path(std::string(report) + ".tmp"), fs::u8path(report));
    const fs::path release = fs::u8path(folder).parent_path() / "release";
    for (int i = 0; i < 600 && !fs::exists(release); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

struct Child {
    PROCESS_INFORMATION info{};
    bool started = false;
};

Child start_child(const fs::path& folder, const fs::path& report) {
    std::wstring exe(MAX_PATH, L'\0');
    exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
    std::wstring command = L"\"" + exe +
                           L"\" --gtest_also_run_disabled_tests "
                           L"--gtest_filter=OutboxLockChild.DISABLED_TakeAndHold";
    SetEnvironmentVariableW(L"VELMORA_LOCK_FOLDER", folder.c_str());
    SetEnvironmentVariableW(L"VELMORA_LOCK_REPORT", report.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    Child child;
    child.started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &child.info);
    return child;
}

// Starts one child per report file at once and gives back their answers once all have
// answered, then lets them end.
std::vector<std::string> race_for_lock(const fs::path& folder,
                                       const std::vector<fs::path>& reports) {
    fs::remove(folder.parent_path() / "release");
    std::vector<Child> children;
    for (const auto& report : reports) children.push_back(start_child(folder, report));
    SetEnvironmentVariableW(L"VELMORA_LOCK_FOLDER", nullptr);
    SetEnvironmentVariableW(L"VELMORA_LOCK_REPORT", nullptr);

    std::vector<std::string> answers;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (!children[i].started) {
            answers.push_back("not started");
            continue;
        }
        for (int wait = 0; wait < 1200 && !fs::exists(reports[i]); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        answers.push_back(fs::exists(reports[i]) ? read_bytes(reports[i]) : "no answer");
    }
    test::write_bytes(folder.parent_path() / "release", "");
    for (auto& child : children) {
        if (!child.started) continue;
        WaitForSingleObject(child.info.hProcess, 30000);
        CloseHandle(child.info.hThread);
        CloseHandle(child.info.hProcess);
    }
    std::sort(answers.begin(), answers.end());
    return answers;
}

TEST(OutboxLockOnWindows, TwoProcessesStartingTogetherGetItOnceBetweenThem) {
    TempDir dir;
    const fs::path folder = dir / "Velmora";
    EXPECT_EQ(race_for_lock(folder, {dir / "first.txt", dir / "second.txt"}),
              (std::vector<std::string>{"elsewhere", "took"}));
    // The system lets go of the lock when its holder ends.
    EXPECT_EQ(race_for_lock(folder, {dir / "third.txt"}), (std::vector<std::string>{"took"}));
}

}  // namespace
}  // namespace velmora
