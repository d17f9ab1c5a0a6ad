// The program killed in the middle of saving the outbox: a child process ends itself at once
// (as a kill would: no clean-up, no flushing) at a named step of one of its saves. A fresh
// outbox then holds every item whose append had returned, none whose delivery had been
// removed, and an unreadable file's bytes survive, in place or kept aside.
//
// For a process that dies, the file system holds whatever calls had returned; ending the
// child right after each write-and-sync and each move therefore covers every state a kill
// can leave.

#include "capture/outbox.hpp"
#include "event_log.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
using test::EventLog;
using test::read_bytes;
using test::read_or_empty;
using test::TempDir;
using test::write_bytes;

constexpr int KILLED = 42;
constexpr const char* FOLDER_VARIABLE = "VELMORA_OUTBOX_CRASH_FOLDER";
constexpr const char* STEP_VARIABLE = "VELMORA_OUTBOX_CRASH_STEP";
constexpr const char* HIT_VARIABLE = "VELMORA_OUTBOX_CRASH_HIT";

fs::path this_program() {
#ifdef _WIN32
    std::wstring exe(32768, L'\0');
    exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
    return fs::path(exe);
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

Json numbered(int number) {
    Json item = Json::object();
    item["kind"] = "race";
    item["payload"] = Json{{"streamer_username", "alice"},
                           {"csv_content", "snapshotid,x\nS" + std::to_string(number) + ",1\n"}};
    return item;
}

std::string crash_step;
int hits_left = 0;

void end_at_step(std::string_view step) {
    if (step == crash_step && --hits_left == 0) std::_Exit(KILLED);
}

// The child: appends items 1 to 3, delivers item 1, appends item 4, noting in "returned.txt"
// each change once it has returned ("+n" appended, "-n" removed; "~n" a removal begun). Ends itself
// at the hit-th time it reaches the step named in its environment. Run only as a child process.
TEST(OutboxCrashChild, DISABLED_SaveUntilEnded) {
    const char* folder_text = std::getenv(FOLDER_VARIABLE);
    const char* step = std::getenv(STEP_VARIABLE);
    const char* hit = std::getenv(HIT_VARIABLE);
    ASSERT_TRUE(folder_text && step && hit);
    const fs::path folder(folder_text);
    crash_step = step;
    hits_left = std::atoi(hit);
    if (hits_left > 0) set_outbox_step_hook(&end_at_step);

    EventLog log;
    Outbox outbox(folder / "outbox.json");
    std::string returned;
    const auto note = [&](const std::string& change) {
        returned += change + "\n";
        write_bytes(folder / "returned.txt", returned);
    };
    for (int i = 1; i <= 3; ++i) {
        outbox.enqueue("race", numbered(i)["payload"], log.sink());
        note("+" + std::to_string(i));
    }
    note("~1");  // under way
    outbox.remove_delivered(numbered(1), log.sink());
    note("-1");
    outbox.enqueue("race", numbered(4)["payload"], log.sink());
    note("+4");
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().first;
}

struct CrashPoint {
    const char* name;
    bool unreadable_at_start;  // the first save keeps the file aside
    const char* step;
    int hit;  // which time the step is reached; 0: never ended
};

class OutboxCrashPoints : public testing::TestWithParam<CrashPoint> {};

TEST_P(OutboxCrashPoints, FreshOutboxHoldsEveryItemWhoseAppendReturned) {
    const CrashPoint& point = GetParam();
    TempDir dir;
    const fs::path folder = dir / "Velmora";
    const fs::path queue = folder / "outbox.json";
    // Item 0 loads; the element that is not an object makes the file unreadable as a whole.
    const std::string broken = "[" + to_compact_text(numbered(0)) + ", 7]";
    if (point.unreadable_at_start) write_bytes(queue, broken);
    fs::create_directories(folder);

    {
        test::ChildOptions options;
        options.output = dir / "child.log";
        options.environment = {{FOLDER_VARIABLE, folder.string()},
                               {STEP_VARIABLE, point.step},
                               {HIT_VARIABLE, std::to_string(point.hit)}};
        test::ChildProcess child({this_program().string(), "--gtest_also_run_disabled_tests",
                                  "--gtest_filter=OutboxCrashChild.DISABLED_SaveUntilEnded"},
                                 options);
        ASSERT_TRUE(child.started());
        const int code = child.wait_for_exit(std::chrono::minutes(2));
        ASSERT_EQ(code, point.hit > 0 ? KILLED : 0) << read_or_empty(dir / "child.log");
    }

    std::set<int> expected;
    if (point.unreadable_at_start) expected.insert(0);
    std::set<int> removed;
    std::istringstream changes(read_or_empty(folder / "returned.txt"));
    for (std::string change; std::getline(changes, change);) {
        const int number = std::stoi(change.substr(1));
        if (change[0] == '+') expected.insert(number);
        if (change[0] == '~') expected.erase(number);  // delivered at least once: may stay
        if (change[0] == '-') removed.insert(number);
    }

    EventLog log;
    Outbox fresh(queue);
    std::set<int> held;
    for (const Json& item : fresh.items()) {
        const auto [kind, snapshot_id] = queued_snapshot(item);
        ASSERT_EQ(item, numbered(std::stoi(snapshot_id.substr(1)))) << "only whole, known items";
        held.insert(std::stoi(snapshot_id.substr(1)));
    }
    for (const int number : expected) EXPECT_EQ(held.count(number), 1u) << "item " << number;
    for (const int number : removed) EXPECT_EQ(held.count(number), 0u) << "item " << number;
    // One whose append had not returned may be there or not. Nothing else.
    for (const int number : held) EXPECT_TRUE(number >= 0 && number <= 4) << number;

    if (point.unreadable_at_start) {
        bool kept = read_or_empty(queue) == broken;
        static const std::regex ASIDE(R"(outbox\.unreadable-\d{8}-\d{6}(-\d+)?\.json)");
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (std::regex_match(entry.path().filename().string(), ASIDE)) {
                kept = kept || read_bytes(entry.path()) == broken;
            }
        }
        EXPECT_TRUE(kept) << "the unreadable bytes are neither in place nor aside";
    }

    // Whatever the kill left behind (a stray "outbox.tmp", say) does not stop the next save.
    fresh.enqueue("race", numbered(5)["payload"], log.sink());
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().first;
    EXPECT_EQ(load_outbox_file(queue).size(), held.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OutboxCrashPoints,
    testing::Values(CrashPoint{"FirstAppendTempWritten", false, "temp written", 1},
                    CrashPoint{"FirstAppendMoved", false, "moved", 1},
                    CrashPoint{"ThirdAppendTempWritten", false, "temp written", 3},
                    CrashPoint{"ThirdAppendMoved", false, "moved", 3},
                    CrashPoint{"RemovalTempWritten", false, "temp written", 4},
                    CrashPoint{"RemovalMoved", false, "moved", 4},
                    CrashPoint{"UnreadableTempWritten", true, "temp written", 1},
                    CrashPoint{"UnreadableCopiedAside", true, "aside written", 1},
                    CrashPoint{"UnreadableMoved", true, "moved", 1},
                    CrashPoint{"UnreadableNextAppendMoved", true, "moved", 2},
                    CrashPoint{"NeverEnded", true, "none", 0}),
    [](const testing::TestParamInfo<CrashPoint>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora
