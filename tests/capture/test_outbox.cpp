/*
 * Runs the pending-results queue against real files in temporary folders and checks what the
 * Outbox holds in memory, the exact bytes of outbox.json and the lines given to the event sink.
 * The usual path is to write bytes, construct an Outbox, which loads them, then change it and read
 * the file back. Failures come from ordinary file system objects: a folder named outbox.tmp stops
 * a save and a folder named outbox.lock stops the lock. Order matters there: the obstacle stands
 * before the step it must stop and goes before the step that should recover. The POSIX-only tests
 * that need another process or user fork a child and judge it by its exit status or a pipe.
 */
#include "capture/outbox.hpp"

#include "capture/delivery.hpp"
#include "capture/outbox_lock.hpp"
#include "event_log.hpp"
#include "settings/file_io.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmora {
namespace {

using test::EventLog;
using test::Line;
using test::read_bytes;
using test::read_or_empty;
using test::TempDir;
using test::write_bytes;

// The number shows up only in csv_content, as "row 2" for 2, which is enough to tell two items
// apart by equality. There is no snapshotid column, so the outbox treats such an item as having no
// snapshot id.
Json payload_numbered(int number) {
    return Json{{"streamer_username", "alice"}, {"csv_content", "row " + std::to_string(number)}};
}

// Members are assigned one by one, kind before payload, because the tests compare file text and
// the order of members is kept in that text.
Json item_of(const std::string& kind, const Json& payload) {
    Json item = Json::object();
    item["kind"] = kind;
    item["payload"] = payload;
    return item;
}

std::vector<std::filesystem::path> kept_aside_files(const std::filesystem::path& folder) {
    static const std::regex NAME(R"(outbox\.unreadable-\d{8}-\d{6}(-\d+)?\.json)");
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (std::regex_match(entry.path().filename().string(), NAME)) {
            found.push_back(entry.path());
        }
    }
    // directory_iterator gives entries in no fixed order, so sorting makes indexes into the result
    // repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

// Pins the exact bytes of a saved file, so a change of spacing, escaping or member order in the
// writer shows up here.
TEST(OutboxFile, OneLineAsciiTextWithEscapesAndEmptyArray) {
    TempDir dir;
    const auto queue = dir / "outbox.json";
    EventLog log;
    Outbox outbox(queue);
    Json payload = Json::object();
    payload["streamer_username"] = "a\"b\\c/d";
    payload["csv_content"] = "x\ny\tz\r\b\f";
    payload["summary_csv_content"] = "\xC3\xA9";              // é
    payload["map_csv_content"] = "\xF0\x9F\x98\x80\x01\x7F";  // emoji, U+0001, U+007F
    outbox.enqueue("race", payload, log.sink());

    EXPECT_EQ(read_bytes(queue),
              R"([{"kind": "race", "payload": {"streamer_username": "a\"b\\c/d", )"
              R"("csv_content": "x\ny\tz\r\b\f", "summary_csv_content": "\u00e9", )"
              R"("map_csv_content": "\ud83d\ude00\u0001\u007f"}}])");
    // A save goes through outbox.tmp, and a successful one must leave nothing under that name.
    EXPECT_FALSE(std::filesystem::exists(dir / "outbox.tmp"));

    // Removing the last item writes an empty array; the file itself stays.
    outbox.remove_front(outbox.items().front(), log.sink());
    EXPECT_EQ(read_bytes(queue), "[]");
    EXPECT_TRUE(log.lines().empty());
}

TEST(OutboxFile, LoadRules) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // nothing: no file
        std::size_t items;
        bool unreadable;
    };
    // The item count and the unreadable flag are separate results. The mixed array gives both one
    // item and true, because its object is loaded although 1, "x" and null are not objects.
    // {"kind": "royale"} has no payload and still counts, so loading asks only that an element be
    // an object.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, 0, false},
        {"empty array", "[]", 0, false},
        {"two items", R"([{"kind": "race", "payload": {"b": 1, "a": 2}}, {"kind": "royale"}])", 2,
         false},
        {"object", R"({"kind": "race", "payload": {}})", 0, true},
        {"not JSON", "[{\"kind\": ", 0, true},
        {"byte-order mark", "\xEF\xBB\xBF[]", 0, true},
        {"invalid UTF-8", "[{\"kind\": \"\xFF\"}]", 0, true},
        {"elements that are not objects", R"([1, {"kind": "race"}, "x", null])", 1, true},
        {"empty file", "", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto queue = dir / "outbox.json";
        // An empty string creates a file of zero bytes, which is unreadable, while nullopt creates
        // no file, which is not.
        if (c.bytes) write_bytes(queue, *c.bytes);
        // Starts as the opposite of the expected value, so the check passes only if
        // load_outbox_file sets the flag in both directions, including to false when there is no
        // file.
        bool unreadable = !c.unreadable;
        const std::vector<Json> items = load_outbox_file(queue, &unreadable);
        EXPECT_EQ(items.size(), c.items);
        EXPECT_EQ(unreadable, c.unreadable);
        // Loading never writes.
        if (c.bytes) {
            EXPECT_EQ(read_bytes(queue), *c.bytes);
        }
    }
}

// The text has payload before kind, z before a, and a member the queue does not use. Loading and
// writing it again must give the same bytes, so items that merely wait in the file are not altered
// by saves made for other items.
TEST(OutboxFile, ItemsKeepFileOrderAndMemberOrder) {
    TempDir dir;
    const auto queue = dir / "outbox.json";
    const std::string text =
        R"([{"payload": {"z": 1, "a": [true, null]}, "kind": "race", "extra": 2.5}, )"
        R"({"kind": "royale", "payload": {}}])";
    write_bytes(queue, text);
    Outbox outbox(queue);
    ASSERT_EQ(outbox.size(), 2u);
    EXPECT_EQ(outbox_file_text(outbox.items()), text);
}

// Each case enqueues twice. The first save has to put the original bytes aside before it replaces
// the file; the second finds a good file of its own making and must not make another copy.
TEST(OutboxFile, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"object", R"({"kind": "race", "payload": {"csv_content": "precious"}})"},
        {"not JSON", R"([{"kind": "race", "payload": {"csv_content": "precious"})"},
        {"byte-order mark", "\xEF\xBB\xBF[{\"kind\": \"race\"}]"},
        {"non-object element", R"([{"kind": "race"}, 7])"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto queue = dir / "outbox.json";
        write_bytes(queue, bytes);
        EventLog log;
        Outbox outbox(queue);
        outbox.enqueue("race", payload_numbered(1), log.sink());
        outbox.enqueue("race", payload_numbered(2), log.sink());

        // Only the array with the stray 7 still yields an item, {"kind": "race"}, which then
        // stands before the two new ones. In the other cases nothing can be loaded, so the new
        // file starts with row 1.
        const std::vector<Json> expected_items =
            name == std::string("non-object element")
                ? std::vector<Json>{Json{{"kind", "race"}}, item_of("race", payload_numbered(1)),
                                    item_of("race", payload_numbered(2))}
                : std::vector<Json>{item_of("race", payload_numbered(1)),
                                    item_of("race", payload_numbered(2))};
        EXPECT_EQ(read_bytes(queue), outbox_file_text(expected_items));
        const auto aside = kept_aside_files(dir.path());
        ASSERT_EQ(aside.size(), 1u) << "one copy, made once";
        // The copy must match byte for byte, including a byte-order mark or a cut-off end, because
        // it is the only place where the part that did not load survives.
        EXPECT_EQ(read_bytes(aside[0]), bytes);
        EXPECT_TRUE(log.lines().empty());
    }
}

// The save that keeps an unreadable file aside fails while writing (here: "outbox.tmp" is a
// folder). The file must still be where the next start looks for it, with what did load.
TEST(OutboxFile, KeepingAsideNeverLeavesNoOutboxFileWhenTheWriteFails) {
    TempDir dir;
    const auto queue = dir / "outbox.json";
    const Json precious = item_of("race", Json{{"csv_content", "precious"}});
    // The trailing 7 makes the file count as unreadable although the first element loads. That
    // gives one item to carry on with and a reason to keep the file aside.
    const std::string bytes = "[" + to_compact_text(precious) + ", 7]";
    write_bytes(queue, bytes);
    write_bytes(dir / "outbox.tmp" / "inside.txt", "x");

    EventLog log;
    // This Outbox is a temporary that ends with the statement. Row 1 was never written, so it goes
    // with the object, which is why the later file holds only the loaded item and row 2.
    Outbox(queue).enqueue("race", payload_numbered(1), log.sink());
    ASSERT_EQ(log.lines().size(), 1u) << "the save failed";
    // The original must still be under its own name after the failed save. Had it been moved aside
    // first, the next start would find no outbox file and load nothing.
    EXPECT_EQ(read_or_empty(queue), bytes);
    EXPECT_TRUE(kept_aside_files(dir.path()).empty());

    // The next start still finds what loaded, and keeps the file aside once it can write.
    Outbox next(queue);
    EXPECT_EQ(next.items(), std::vector<Json>{precious});
    std::filesystem::remove_all(dir / "outbox.tmp");
    next.enqueue("race", payload_numbered(2), log.sink());
    // Still the one line from the first Outbox. The second one never met a failed save, so it has
    // no return to disk to announce.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(read_bytes(queue),
              outbox_file_text({precious, item_of("race", payload_numbered(2))}));
    const auto aside = kept_aside_files(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_bytes(aside[0]), bytes);
}

// Both saves may fall within the same second, in which case the time in the name is not enough to
// keep the two copies apart and the optional number has to.
TEST(OutboxFile, AnEarlierKeptAsideCopyIsNeverOverwritten) {
    TempDir dir;
    const auto queue = dir / "outbox.json";
    EventLog log;
    write_bytes(queue, "first broken");
    Outbox(queue).enqueue("race", payload_numbered(1), log.sink());
    write_bytes(queue, "second broken");
    Outbox(queue).enqueue("race", payload_numbered(2), log.sink());

    const auto aside = kept_aside_files(dir.path());
    ASSERT_EQ(aside.size(), 2u);
    // The contents are sorted because name order need not be the order of creation. With equal
    // times, a name ending in "-1.json" sorts before one ending in ".json", since '-' comes before
    // '.' in ASCII.
    std::vector<std::string> contents{read_bytes(aside[0]), read_bytes(aside[1])};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first broken", "second broken"}));
    EXPECT_TRUE(log.lines().empty());
}

// The empty file is the edge case: loading reports it as unreadable, yet it has no bytes worth a
// copy, so it is simply replaced.
TEST(OutboxFile, NothingIsKeptAsideForAMissingEmptyOrGoodFile) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"no file", std::nullopt},
        {"empty file", std::string()},
        {"good file", std::string(R"([{"kind": "race", "payload": {}}])")},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        if (bytes) write_bytes(dir / "outbox.json", *bytes);
        EventLog log;
        Outbox(dir / "outbox.json").enqueue("royale", Json::object(), log.sink());
        EXPECT_TRUE(kept_aside_files(dir.path()).empty());
        EXPECT_TRUE(log.lines().empty());
    }
}

// Builds an item whose csv_content carries a snapshot id in its first column. The extra text goes
// to the end of the data row: id "D" with ",seen elsewhere" gives the row "D,1,seen elsewhere".
// Two such items can then share an id and still be unequal, which shows whose copy was kept.
Json result_item(const std::string& kind, const std::string& snapshot_id,
                 const std::string& extra = "") {
    return item_of(kind,
                   Json{{"streamer_username", "alice"},
                        {"csv_content", "snapshotid,x\n" + snapshot_id + ",1" + extra + "\n"}});
}

// Expected log text for an item dropped over the limit; an empty id selects "no snapshot id". The
// 500 is written out here, so it has to change together with MAX_QUEUE.
std::string dropped_line(const std::string& kind, const std::string& snapshot_id) {
    return "Pending results over 500 — dropped the oldest " + kind + " result (" +
           (snapshot_id.empty() ? "no snapshot id" : "snapshot " + snapshot_id) + ").";
}

TEST(Outbox, AppendBeyondTheLimitNamesEachItemItDrops) {
    TempDir dir;
    const auto queue = dir / "outbox.json";
    std::vector<Json> items{item_of("royale", payload_numbered(0))};
    // Item 0 is a royale without an id and items 1 to 500 are races with ids, so the file holds
    // 501, one more than the limit.
    for (int i = 1; i < 501; ++i) items.push_back(result_item("race", std::to_string(i)));
    write_bytes(queue, outbox_file_text(items));

    EventLog log;
    Outbox outbox(queue);
    EXPECT_EQ(outbox.size(), 501u) << "a longer file loads whole";

    // The append makes 502, so two items have to go to get back to 500. They are the oldest,
    // royale 0 and race 1, which leaves race 2 at the front and the new item at the back. Loading
    // alone drops nothing.
    outbox.enqueue("royale", payload_numbered(501), log.sink());
    ASSERT_EQ(outbox.size(), MAX_QUEUE);
    EXPECT_EQ(outbox.front(), result_item("race", "2"));
    EXPECT_EQ(outbox.items().back(), item_of("royale", payload_numbered(501)));
    EXPECT_EQ(load_outbox_file(queue).size(), MAX_QUEUE);
    // One line for each dropped item, oldest first, covering both wordings: without an id and with
    // one.
    EXPECT_EQ(log.lines(), (std::vector<Line>{{dropped_line("royale", ""), "error"},
                                              {dropped_line("race", "1"), "error"}}));
}

// A flush may deliver an item that an append or a merge has moved meanwhile.
TEST(Outbox, DeliveredItemIsRemovedWhereverItStands) {
    TempDir dir;
    EventLog log;
    Outbox outbox(dir / "outbox.json");
    for (int i = 1; i <= 3; ++i) outbox.enqueue("race", payload_numbered(i), log.sink());
    // The item is found by its value, not by its place. Removing the front instead would lose row
    // 1, which has not been sent, and leave row 2 to be sent a second time.
    outbox.remove_delivered(item_of("race", payload_numbered(2)), log.sink());
    const std::vector<Json> left{item_of("race", payload_numbered(1)),
                                 item_of("race", payload_numbered(3))};
    EXPECT_EQ(outbox.items(), left);
    EXPECT_EQ(read_bytes(dir / "outbox.json"), outbox_file_text(left));
    outbox.remove_delivered(item_of("race", payload_numbered(9)), log.sink());
    EXPECT_EQ(outbox.items(), left) << "an item it does not hold changes nothing";
    EXPECT_TRUE(log.lines().empty());
}

// With the disk out of use from the start, appends and deliveries must still work from memory.
// Each change reports its own failed save, unlike repeated retries of an unchanged state, which
// stay silent.
TEST(Outbox, SaveFailureIsReportedAndMemoryGoesOn) {
    struct Case {
        const char* name;
        // Runs before the Outbox is constructed, so the very first load already meets the
        // obstacle.
        std::function<std::filesystem::path(const TempDir&)> prepare;  // gives the queue path
    };
    const std::vector<Case> cases = {
        {"settings folder is a file",
         [](const TempDir& dir) {
             // A regular file holds the name of the settings folder, so neither the folder nor
             // anything in it can be created.
             write_bytes(dir / "Velmora", "not a folder");
             return dir / "Velmora" / "outbox.json";
         }},
        {"outbox.json is a non-empty folder",
         [](const TempDir& dir) {
             // A folder that is not empty cannot be replaced by a file, so the last step of the
             // save fails.
             write_bytes(dir / "outbox.json" / "inside.txt", "keep me");
             return dir / "outbox.json";
         }},
    };
    const std::string prefix = "Could not save pending results to disk: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto queue = c.prepare(dir);
        EventLog log;
        Outbox outbox(queue);
        outbox.enqueue("race", payload_numbered(1), log.sink());
        outbox.enqueue("royale", payload_numbered(2), log.sink());
        EXPECT_EQ(outbox.size(), 2u);

        int sent = 0;
        // Both items are sent from memory. Each Delivery::ok takes its item out and tries to save,
        // which gives the two failures after the "Sending" line.
        flush_outbox(
            outbox,
            [&](const Json&) {
                ++sent;
                return Delivery::ok;
            },
            log.sink());
        EXPECT_EQ(sent, 2);
        EXPECT_EQ(outbox.size(), 0u);

        const auto lines = log.lines();
        // Two appends, the "Sending" line, two removals.
        ASSERT_EQ(lines.size(), 5u);
        // Index 2 is the "Sending" line, so it is left out here and checked below. rfind with
        // position 0 finds the prefix only at the very start of the line.
        for (std::size_t i : {0u, 1u, 3u, 4u}) {
            EXPECT_EQ(lines[i].first.rfind(prefix, 0), 0u) << lines[i].first;
            EXPECT_GT(lines[i].first.size(), prefix.size()) << "carries the OS's description";
            EXPECT_EQ(lines[i].second, "error");
        }
        EXPECT_EQ(lines[2], (Line{"Sending 2 pending result(s)…", "info"}));
    }
    // Repeats the folder obstacle to check that a failing save does not clear away what is inside
    // a folder that stands in the file's place.
    TempDir dir;
    write_bytes(dir / "outbox.json" / "inside.txt", "keep me");
    EventLog log;
    Outbox(dir / "outbox.json").enqueue("race", Json::object(), log.sink());
    EXPECT_EQ(read_bytes(dir / "outbox.json" / "inside.txt"), "keep me");
}

// Something keeps the save from the disk for a while; the folder is "Velmora" in the test's.
struct SaveObstacle {
    // Becomes part of the test's name, so it may contain only letters, digits and underscores, as
    // GoogleTest requires.
    const char* name;
    // Runs after a first save has succeeded, so the settings folder and outbox.json already exist.
    std::function<void(const TempDir&)> block;
    // Must leave outbox.json with the bytes it had before block ran, because the test compares
    // them before it retries.
    std::function<void(const TempDir&)> unblock;
};

class OutboxSaveRetry : public testing::TestWithParam<SaveObstacle> {};

// The change that met the failure says so; saving the same state again stays silent while it
// fails, and the return to disk is said once.
TEST_P(OutboxSaveRetry, FailedSaveIsSavedAgainUntilItSucceeds) {
    TempDir dir;
    const auto queue = dir / "Velmora" / "outbox.json";
    EventLog log;
    Outbox outbox(queue);
    // This save has to succeed before the obstacle is set up. It creates the folder and the file
    // whose bytes are compared later, and it gives the outbox a good state to fall from.
    outbox.enqueue("race", payload_numbered(1), log.sink());
    ASSERT_TRUE(log.lines().empty());
    const std::string saved = read_bytes(queue);

    GetParam().block(dir);
    outbox.enqueue("royale", payload_numbered(2), log.sink());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first.rfind("Could not save pending results to disk: ", 0), 0u);
    EXPECT_TRUE(outbox.unsaved());
    // The failure was already reported by the enqueue. Retries run repeatedly while the obstacle
    // lasts, so a line for each would fill the log with the same message.
    for (int pass = 0; pass < 3; ++pass) outbox.retry_unsaved(log.sink());
    EXPECT_EQ(log.lines().size(), 1u) << "said once while it lasts";

    GetParam().unblock(dir);
    EXPECT_EQ(read_or_empty(queue), saved) << "nothing else wrote it meanwhile";
    outbox.retry_unsaved(log.sink());
    EXPECT_FALSE(outbox.unsaved());
    EXPECT_EQ(read_bytes(queue), outbox_file_text({item_of("race", payload_numbered(1)),
                                                   item_of("royale", payload_numbered(2))}));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], (Line{"Pending results saved to disk again.", "success"}));
    // Once the state is on disk, unsaved() is false and a retry has nothing to do; in particular
    // it does not announce the recovery a second time.
    outbox.retry_unsaved(log.sink());
    EXPECT_EQ(log.lines().size(), 2u) << "nothing unsaved: nothing done";
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, OutboxSaveRetry,
    testing::Values(SaveObstacle{"TempNameTakenByAFolder",
                                 [](const TempDir& dir) {
                                     write_bytes(dir / "Velmora" / "outbox.tmp" / "x", "");
                                 },
                                 [](const TempDir& dir) {
                                     std::filesystem::remove_all(dir / "Velmora" / "outbox.tmp");
                                 }}
#if !defined(_WIN32)
                    ,
                    // Windows keeps a folder whose files are open (the lock's) from being removed.
                    SaveObstacle{"SettingsFolderGoneAndItsNameTakenByAFile",
                                 [](const TempDir& dir) {
                                     // The bytes are read before the folder is removed, then
                                     // stored next to it as saved.json, where removing "Velmora"
                                     // cannot reach them.
                                     const auto saved = read_bytes(dir / "Velmora" / "outbox.json");
                                     std::filesystem::remove_all(dir / "Velmora");
                                     write_bytes(dir / "Velmora", "a file");
                                     write_bytes(dir / "saved.json", saved);
                                 },
                                 [](const TempDir& dir) {
                                     // The file has to go first, since its name is needed for the
                                     // folder that write_bytes then makes again for outbox.json.
                                     std::filesystem::remove(dir / "Velmora");
                                     write_bytes(dir / "Velmora" / "outbox.json",
                                                 read_bytes(dir / "saved.json"));
                                 }}
#endif
                    ),
    [](const testing::TestParamInfo<SaveObstacle>& info) { return info.param.name; });

TEST(OutboxFile, OnlyBytesReadWholeThatDoNotParseAreUnreadable) {
    using State = OutboxFileRead::State;
    struct Case {
        const char* name;
        std::function<std::filesystem::path(const TempDir&)> prepare;  // gives the file's path
        State state;
    };
    // The two out_of_reach cases must not be taken for absent. An absent file has nothing to lose
    // and can be written at once, while one out of reach may hold results that have to be read and
    // merged first. Nor are they unreadable, because no bytes were read that could fail to parse.
    const std::vector<Case> cases = {
        {"no file", [](const TempDir& dir) { return dir / "outbox.json"; }, State::absent},
        {"good file",
         [](const TempDir& dir) {
             write_bytes(dir / "outbox.json", "[]");
             return dir / "outbox.json";
         },
         State::loaded},
        {"bytes that do not parse",
         [](const TempDir& dir) {
             write_bytes(dir / "outbox.json", "[{");
             return dir / "outbox.json";
         },
         State::unreadable},
        {"a folder in its place",
         [](const TempDir& dir) {
             write_bytes(dir / "outbox.json" / "x", "");
             return dir / "outbox.json";
         },
         State::out_of_reach},
        {"its folder's name taken by a file",
         [](const TempDir& dir) {
             write_bytes(dir / "Velmora", "");
             return dir / "Velmora" / "outbox.json";
         },
         State::out_of_reach},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const OutboxFileRead read = read_outbox_file(c.prepare(dir));
        EXPECT_EQ(read.state, c.state);
        // Only this state has to carry an error text.
        if (c.state == State::out_of_reach) {
            EXPECT_FALSE(read.error.empty());
        }
    }
}

// A start while the lock is refused by the OS (its name taken by a folder): the file is loaded
// but not yet read under the lock. `prepare_file` writes the file the catch-up then finds.
struct LateLock {
    // The three members are initialised in the order they are declared, and each uses the one
    // before it, so dir, folder and queue must stay in this order.
    TempDir dir;
    std::filesystem::path folder = dir / "Velmora";
    std::filesystem::path queue = folder / "outbox.json";

    explicit LateLock(const std::vector<Json>& at_start) {
        // Makes the settings folder as well as a folder under the lock's file name. This has to be
        // done before a test constructs its Outbox, or the lock would be taken at once.
        std::filesystem::create_directories(folder / "outbox.lock");
        write_bytes(queue, outbox_file_text(at_start));
    }
    // Removes the empty folder only. The outbox does not notice by itself; it takes the lock at
    // its next save.
    void give_lock() { std::filesystem::remove(folder / "outbox.lock"); }
};

TEST(OutboxLock, TakenLateMergeThatFindsTheFileUnreadableKeepsWhatLoadedAtStart) {
    const Json a = result_item("race", "A");
    const Json b = item_of("royale", payload_numbered(1));
    LateLock start(std::vector<Json>{a, b});
    EventLog log;
    Outbox outbox(start.queue);
    // Written after the Outbox has loaded a and b, so from here on memory holds the only copies of
    // them.
    write_bytes(start.queue, "[{\"broken");
    start.give_lock();

    const Json c = result_item("race", "C");
    // This call takes the lock and reads the file for the first time under it. The broken bytes
    // yield no items, so the merge must fall back on a and b from the start instead of treating
    // the file as empty.
    EXPECT_TRUE(outbox.enqueue_result("race", "C", c["payload"], log.sink()));
    // The streamed part is evaluated only when the assertion fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().first;
    EXPECT_EQ(outbox.items(), (std::vector<Json>{a, b, c}));
    EXPECT_EQ(read_bytes(start.queue), outbox_file_text({a, b, c}));
    const auto aside = kept_aside_files(start.folder);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_bytes(aside[0]), "[{\"broken");
}

// Delivered while the file could not be read under the lock: wherever the item stood, and
// with or without a snapshot id, reading the file later does not bring it back.
TEST(OutboxLock, TakenLateMergeNeverBringsBackWhatWasDelivered) {
    const Json a = result_item("race", "A");
    const Json unnamed = item_of("royale", payload_numbered(1));  // no snapshot id
    const Json b = result_item("race", "B");
    LateLock start(std::vector<Json>{a, unnamed, b});
    EventLog log;
    Outbox outbox(start.queue);
    // Takes an item out of the middle, then the one at the front. Both removals stay in memory,
    // since the lock is refused, and the file goes on listing all three.
    outbox.remove_delivered(unnamed, log.sink());
    outbox.remove_delivered(a, log.sink());
    ASSERT_EQ(outbox.items(), std::vector<Json>{b});
    start.give_lock();

    const Json c = result_item("royale", "C");
    // The merge reads A, the unnamed royale and B from the file, leaves out the two that were
    // delivered and appends C. The unnamed one has no snapshot id, so ids alone would not be
    // enough to recognise it.
    EXPECT_TRUE(outbox.enqueue_result("royale", "C", c["payload"], log.sink()));
    EXPECT_EQ(outbox.items(), (std::vector<Json>{b, c}));
    EXPECT_EQ(read_bytes(start.queue), outbox_file_text({b, c}));
}

TEST(OutboxLock, TakenLateMergeKeepsTheLimitAndNamesWhatItDrops) {
    std::vector<Json> in_file;
    for (int i = 0; i < 499; ++i) in_file.push_back(result_item("race", std::to_string(i)));
    // Starts with an empty array in the file; X and Y are then queued in memory while their saves
    // fail.
    LateLock start(std::vector<Json>{});
    EventLog log;
    Outbox outbox(start.queue);
    const Json x = result_item("royale", "X");
    const Json y = result_item("royale", "Y");
    outbox.enqueue_result("royale", "X", x["payload"], log.sink());
    outbox.enqueue_result("royale", "Y", y["payload"], log.sink());
    write_bytes(start.queue, outbox_file_text(in_file));  // another copy wrote it meanwhile
    start.give_lock();
    // Drops the lines about those two failed saves, so that only what the merge says is compared.
    log.clear();

    // The file's 499 items go first, then X and Y, which makes 501. One is over the limit, so race
    // 0 is dropped, race 1 becomes the front and Y stays last. The drop is reported before the
    // return to disk.
    outbox.retry_unsaved(log.sink());
    EXPECT_EQ(log.lines(),
              (std::vector<Line>{{dropped_line("race", "0"), "error"},
                                 {"Pending results saved to disk again.", "success"}}));
    const std::vector<Json> saved = load_outbox_file(start.queue);
    ASSERT_EQ(saved.size(), MAX_QUEUE);
    EXPECT_EQ(saved.front(), result_item("race", "1"));
    EXPECT_EQ(saved.back(), y);
    EXPECT_EQ(outbox.size(), MAX_QUEUE);
}

// An error in the middle of the merge leaves every item whole: the next save writes them all,
// never an empty element ("[, ]").
TEST(OutboxLock, ErrorWhileMergingLosesNoItemAndWritesNoEmptyOne) {
    const Json a = result_item("race", "A");
    LateLock start(std::vector<Json>{a});
    EventLog log;
    Outbox outbox(start.queue);
    const Json b = result_item("race", "B");
    outbox.enqueue_result("race", "B", b["payload"], log.sink());
    start.give_lock();

    // The hook is called with the name of each step. Throwing only at "merging" interrupts the
    // work after the file was read and before anything is written.
    struct Throwing {
        static void at(std::string_view step) {
            if (step == "merging") throw std::runtime_error("merge interrupted");
        }
    };
    set_outbox_step_hook(&Throwing::at);
    log.clear();
    const Json c = result_item("race", "C");
    outbox.enqueue_result("race", "C", c["payload"], log.sink());
    // The hook is set for the whole process and not for one Outbox, so it has to be cleared before
    // the retry below and before other tests run.
    set_outbox_step_hook(nullptr);
    // The exception does not leave enqueue_result; its text follows the usual prefix, just as an
    // OS error would.
    EXPECT_EQ(log.lines(), (std::vector<Line>{{"Could not save pending results to disk: merge "
                                               "interrupted",
                                               "error"}}));
    // The file still holds only A, since B's save was refused and C's was interrupted before the
    // write.
    EXPECT_EQ(read_bytes(start.queue), outbox_file_text({a}));

    // The second merge must start from whole items. A is both in memory and in the file and
    // appears once; B and C follow in the order they were queued.
    outbox.retry_unsaved(log.sink());
    EXPECT_EQ(read_bytes(start.queue), outbox_file_text({a, b, c}));
    EXPECT_EQ(outbox.items(), (std::vector<Json>{a, b, c}));
}

// A result whose save failed is still queued in memory (and saved by a later retry), so it
// counts as queued: finding the same result again does not queue it twice. A sink that fails
// changes nothing of that.
TEST(Outbox, SnapshotIdIsRecordedWithTheItemEvenWhenTheSaveFails) {
    TempDir dir;
    write_bytes(dir / "outbox.tmp" / "x", "");
    // The failed save calls this sink to report itself, so each enqueue_result that saves meets an
    // exception while it is reporting. The call must still return true with the item queued.
    const EventSink failing = [](const std::string&, const std::string&) {
        throw std::runtime_error("sink gone");
    };
    Outbox outbox(dir / "outbox.json");
    const Json s1 = result_item("race", "S1");
    EXPECT_TRUE(outbox.enqueue_result("race", "S1", s1["payload"], failing));
    EXPECT_EQ(outbox.items(), std::vector<Json>{s1});
    EXPECT_EQ(outbox.last_queued_snapshot("race"), "S1");
    // Returns false because S1 is already recorded as the last queued race snapshot. Had the id
    // been recorded only after a successful save, the same result would now be queued twice.
    EXPECT_FALSE(outbox.enqueue_result("race", "S1", s1["payload"], failing));
    EXPECT_EQ(outbox.size(), 1u);
}

TEST(Outbox, OpenSharesOneOutboxPerFile) {
    TempDir dir;
    const auto queue = dir / "outbox.json";
    EventLog log;
    auto first = Outbox::open(queue);
    // The same file spelled with an extra "." must lead to the same object; the assertion below
    // compares the two pointers.
    auto second = Outbox::open(dir.path() / "." / "outbox.json");
    ASSERT_EQ(first, second);
    first->enqueue("race", payload_numbered(1), log.sink());
    EXPECT_EQ(second->size(), 1u);

    // The file now says empty while memory holds one item, so a size of 1 shows that open() did
    // not read the file again.
    write_bytes(queue, "[]");  // a shared outbox does not load again while it is open
    EXPECT_EQ(Outbox::open(queue)->size(), 1u);
    first.reset();
    second.reset();
    // Both users are gone by now. A new load would give 0 items, so 1 means the outbox outlived
    // its last user.
    EXPECT_EQ(Outbox::open(queue)->size(), 1u) << "still open once unused: not loaded again";
}

// The watcher that replaces one which has already ended gets what memory held: a change
// whose save failed is neither lost nor brought back by reading the stale file.
TEST(Outbox, OpenAfterItsLastUserEndedKeepsChangesWhoseSaveFailed) {
    TempDir dir;
    const auto queue = dir / "outbox.json";
    EventLog log;
    auto old_user = Outbox::open(queue);
    old_user->enqueue("race", payload_numbered(1), log.sink());
    old_user->enqueue("race", payload_numbered(2), log.sink());
    const std::string saved = read_bytes(queue);

    write_bytes(dir / "outbox.tmp" / "inside.txt", "x");  // every save now fails
    // Memory now goes from rows 1 and 2 to row 2 and the royale, while the file still lists rows 1
    // and 2. Reading the file again would send row 1 twice and lose the royale.
    old_user->remove_front(item_of("race", payload_numbered(1)), log.sink());
    old_user->enqueue("royale", payload_numbered(3), log.sink());
    ASSERT_EQ(log.lines().size(), 2u) << "both saves failed";
    ASSERT_EQ(read_bytes(queue), saved);
    // The last user leaves while its changes exist only in memory.
    old_user.reset();

    // Saving is possible again before the new user opens the outbox, yet the items it gets must
    // come from memory. The explicit save below then brings the file up to date without any new
    // change.
    std::filesystem::remove_all(dir / "outbox.tmp");
    auto new_user = Outbox::open(queue);
    const std::vector<Json> expected{item_of("race", payload_numbered(2)),
                                     item_of("royale", payload_numbered(3))};
    EXPECT_EQ(new_user->items(), expected);
    new_user->save(log.sink());
    EXPECT_EQ(read_bytes(queue), outbox_file_text(expected));
}

TEST(OutboxLock, IsTakenOnceAndAnsweredFromMemoryAfterwards) {
    TempDir dir;
    const auto folder = dir / "settings" / "Velmora";
    // Asking whether the lock is held does not take it; the folder does not even exist yet.
    EXPECT_FALSE(holds_outbox_lock(folder));
    // nullopt means success, and a value is the error text. The call also creates the missing
    // folders on the way.
    EXPECT_EQ(acquire_outbox_lock(folder), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(folder / "outbox.lock"));
    EXPECT_TRUE(holds_outbox_lock(folder));
    // A different spelling of the same folder must give the same answer, or one process could take
    // its own lock for another's.
    EXPECT_TRUE(holds_outbox_lock(dir.path() / "settings" / "." / "Velmora"));
    EXPECT_EQ(acquire_outbox_lock(folder), std::nullopt);
    EXPECT_FALSE(holds_outbox_lock(dir / "other"));
}

TEST(OutboxLock, FailsWhenTheFolderCannotBeMade) {
    TempDir dir;
    write_bytes(dir / "file", "x");
    // Starts as true, so the check at the end passes only if acquire_outbox_lock writes false
    // itself.
    bool held_elsewhere = true;
    const auto error = acquire_outbox_lock(dir / "file" / "Velmora", &held_elsewhere);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
    EXPECT_FALSE(held_elsewhere) << "the OS refused; no other copy is running";
}

// The OS refuses the lock (here: its file name is taken by a folder), so no save can succeed;
// what waits in the file is still loaded, delivered from memory and never queued twice.
TEST(OutboxLock, RefusedByTheOsStillLoadsTheFile) {
    TempDir dir;
    const auto folder = dir / "Velmora";
    const auto queue = folder / "outbox.json";
    std::filesystem::create_directories(folder / "outbox.lock");
    const Json waiting = item_of(
        "race", Json{{"streamer_username", "alice"}, {"csv_content", "snapshotid,x\nS1,1\n"}});
    const std::string file_text = outbox_file_text({waiting, item_of("royale", Json::object())});
    write_bytes(queue, file_text);

    EventLog log;
    Outbox outbox(queue);
    EXPECT_EQ(outbox.items(), (std::vector<Json>{waiting, item_of("royale", Json::object())}));
    EXPECT_EQ(outbox.last_queued_snapshot("race"), "S1");
    // The id was learned from the loaded file, so the result is refused before any save is tried,
    // which is why the log stays empty.
    EXPECT_FALSE(outbox.enqueue_result("race", "S1", waiting["payload"], log.sink()))
        << "the result in the file is not queued again";
    EXPECT_TRUE(log.lines().empty());

    outbox.enqueue("royale", payload_numbered(3), log.sink());
    std::vector<Json> sent;
    // Sends the two items from the file and the one queued since, in that order. Each removal then
    // fails to save, so the lines are one append failure, the "Sending" line and three removal
    // failures: five in all.
    flush_outbox(
        outbox,
        [&](const Json& item) {
            sent.push_back(item);
            return Delivery::ok;
        },
        log.sink());
    EXPECT_EQ(sent, (std::vector<Json>{waiting, item_of("royale", Json::object()),
                                       item_of("royale", payload_numbered(3))}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 5u) << "one append, the Sending line, three removals";
    for (std::size_t i : {0u, 2u, 3u, 4u}) {
        EXPECT_EQ(lines[i].first.rfind("Could not save pending results to disk: ", 0), 0u)
            << lines[i].first;
        EXPECT_EQ(lines[i].second, "error");
    }
    // Nothing was written without the lock, so the file still lists results that have been
    // delivered. Only memory knows that they are done.
    EXPECT_EQ(read_bytes(queue), file_text);
}

// A start without the outbox file's content: its folder out of reach, or the lock refused.
// When the file can be read under the lock again, what it holds goes first, then what was
// queued since; a save never replaces content this run has not read.
struct OutOfReachStart {
    const char* name;
    // Sets the start up; gives the outbox file's path.
    std::function<std::filesystem::path(const TempDir&)> start;
    // Brings the folder and the lock back.
    std::function<void(const TempDir&)> come_back;
};

class OutboxAfterAStartOutOfReach : public testing::TestWithParam<OutOfReachStart> {};

TEST_P(OutboxAfterAStartOutOfReach, ReadsTheFileWhenItCanAndMergesBeforeItSaves) {
    TempDir dir;
    const auto queue = GetParam().start(dir);
    const Json a = result_item("race", "A");
    const Json b = result_item("royale", "B");
    const Json c = result_item("race", "C");

    EventLog log;
    Outbox outbox(queue);
    GetParam().come_back(dir);
    // Written after the Outbox was constructed, so A and B can reach memory only if the next save
    // reads the file first.
    write_bytes(queue, outbox_file_text({a, b}));

    EXPECT_TRUE(outbox.enqueue_result("race", "C", c["payload"], log.sink()));
    // No change was made while the file was out of reach, so no save had failed and there is no
    // recovery to report either.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().first;
    EXPECT_EQ(read_bytes(queue), outbox_file_text({a, b, c}));
    EXPECT_EQ(outbox.items(), (std::vector<Json>{a, b, c}));
    EXPECT_FALSE(outbox.enqueue_result("royale", "B", b["payload"], log.sink()))
        << "a result read from the file is not queued again";
}

INSTANTIATE_TEST_SUITE_P(
    Starts, OutboxAfterAStartOutOfReach,
    testing::Values(
        OutOfReachStart{"FolderParentIsAFile",
                        [](const TempDir& dir) {
                            // A file stands where the parent folder should be, so the settings
                            // folder, the lock and the outbox file are out of reach together.
                            write_bytes(dir / "Roaming", "not a folder yet");
                            return dir / "Roaming" / "Velmora" / "outbox.json";
                        },
                        [](const TempDir& dir) { std::filesystem::remove(dir / "Roaming"); }},
        OutOfReachStart{
            "LockRefusedThenTaken",
            [](const TempDir& dir) {
                // Here the folder can be used and only the lock is refused, because a folder has
                // its name.
                std::filesystem::create_directories(dir / "Velmora" / "outbox.lock");
                return dir / "Velmora" / "outbox.json";
            },
            [](const TempDir& dir) { std::filesystem::remove(dir / "Velmora" / "outbox.lock"); }}),
    [](const testing::TestParamInfo<OutOfReachStart>& info) { return info.param.name; });

// While the lock was refused this run delivered from memory and queued a result that another
// copy also put into the file. The merge keeps the file's copy of a result both hold, in the
// file's place, and does not bring back what this run already delivered.
TEST(OutboxLock, TakenLateMergeKeepsTheFileCopyAndLeavesOutWhatWasDelivered) {
    TempDir dir;
    const auto folder = dir / "Velmora";
    const auto queue = folder / "outbox.json";
    std::filesystem::create_directories(folder / "outbox.lock");
    const Json a = result_item("race", "A");
    const Json b = result_item("race", "B");
    write_bytes(queue, outbox_file_text({a, b}));

    EventLog log;
    Outbox outbox(queue);
    // The first answer is ok, which delivers A; the next is retry, which leaves B queued. A is
    // thus done in memory only, while the file still lists it.
    int tries = 0;
    flush_outbox(
        outbox, [&](const Json&) { return ++tries == 1 ? Delivery::ok : Delivery::retry; },
        log.sink());
    ASSERT_EQ(outbox.items(), std::vector<Json>{b});
    const Json d_here = result_item("royale", "D");
    EXPECT_TRUE(outbox.enqueue_result("royale", "D", d_here["payload"], log.sink()));

    // Meanwhile another copy wrote the file: A still there, and D as it queued it.
    const Json d_there = result_item("royale", "D", ",seen elsewhere");
    write_bytes(queue, outbox_file_text({a, b, d_there}));
    std::filesystem::remove(folder / "outbox.lock");

    const std::size_t errors_before = log.lines().size();
    const Json e = result_item("race", "E");
    // The file gives A, B and the other copy's D. A is left out as delivered, B and D are already
    // held by the file and are not added again from memory, and E goes last: B, D, E.
    EXPECT_TRUE(outbox.enqueue_result("race", "E", e["payload"], log.sink()));
    ASSERT_EQ(log.lines().size(), errors_before + 1);
    EXPECT_EQ(log.lines().back(), (Line{"Pending results saved to disk again.", "success"}));
    EXPECT_EQ(read_bytes(queue), outbox_file_text({b, d_there, e}));
    EXPECT_EQ(outbox.items(), (std::vector<Json>{b, d_there, e}));
}

#if !defined(_WIN32)
// An outbox file this user cannot read now, in a folder it can write: it may hold results, so
// it is neither moved aside nor replaced; the save fails and is tried again. Root reads
// anything, so as root this runs as an unprivileged child.
TEST(OutboxFile, FileThatCannotBeReadNowIsNeitherMovedNorReplaced) {
    TempDir dir;
    const auto folder = dir / "Velmora";
    const auto queue = folder / "outbox.json";
    const std::string bytes = R"([{"kind": "race", "payload": {"csv_content": "precious"}}])";
    write_bytes(queue, bytes);
    // The child runs as another user, so it needs access to both folders. With them open to it,
    // only the permissions of outbox.json itself stand in the way.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    std::filesystem::permissions(queue, std::filesystem::perms::none);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit, which runs no destructors or exit handlers, so it does
        // not act on objects the parent still uses. Its assertions would not reach the parent
        // either, hence the codes: 0 as expected, 1 wrong, 2 and 3 mean the case cannot be shown
        // here.
        if (!test::become_unprivileged()) _exit(2);
        std::string probe;
        // read_file gives back an error when it fails, so an empty result means the file could be
        // read.
        if (!read_file(queue, probe)) _exit(3);  // readable after all: nothing to show
        EventLog log;
        Outbox outbox(queue);
        outbox.enqueue("race", payload_numbered(1), log.sink());
        outbox.retry_unsaved(log.sink());
        const auto lines = log.lines();
        // One line after two attempts, the change still marked as unsaved and the item still in
        // memory: the failure was said once and nothing was lost.
        const bool failed_once =
            lines.size() == 1 &&
            lines[0].first.rfind("Could not save pending results to disk: ", 0) == 0 &&
            outbox.unsaved() && outbox.size() == 1;
        _exit(failed_once ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become an unprivileged user";
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "permissions do not stop this user reading";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail once, or memory lost the item";
    EXPECT_TRUE(kept_aside_files(folder).empty());
    // The parent still owns the file but cannot read it without this permission, and it needs to
    // compare the bytes.
    std::filesystem::permissions(queue, std::filesystem::perms::owner_read);
    EXPECT_EQ(read_bytes(queue), bytes);
}

// Out of file handles while reading: cannot read now, not unreadable. Run in a child, whose
// handle limit can be lowered without touching the test program's.
TEST(OutboxFile, TooManyOpenFilesIsCannotReadNow) {
    TempDir dir;
    const auto queue = dir / "outbox.json";
    write_bytes(queue, "[]");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        // Lowers only the soft limit, to 256 at most, so that the loop below ends quickly. min
        // keeps a lower limit that is already in force.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        std::vector<int> taken;
        // Each dup takes one more handle until none is left. Nothing runs between the failing call
        // and the check of errno; a failure for another reason, such as a closed standard input,
        // is then reported as 2 and skips the test.
        for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
        if (errno != EMFILE) _exit(2);
        // Opening the file now fails for want of a handle, although its "[]" is good. Taking that
        // for unreadable would lead a later save to move a good file aside.
        const OutboxFileRead read = read_outbox_file(queue);
        for (const int fd : taken) close(fd);
        _exit(read.state == OutboxFileRead::State::out_of_reach && !read.error.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not run out of file handles";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "taken for unreadable";
}

// Another copy of the program, here a child process, holds the lock: this process neither
// loads nor writes the outbox until that copy has ended; then the next save takes the lock,
// reads the file and merges it before writing.
TEST(OutboxLock, AnotherProcessHoldingItKeepsTheOutboxUntouched) {
    TempDir dir;
    const auto folder = dir / "Velmora";
    const auto queue = folder / "outbox.json";
    const std::string file_text = R"([{"kind": "race", "payload": {"csv_content": "theirs"}}])";
    write_bytes(queue, file_text);

    // Two pipes keep the processes in step: over ready the child says whether it got the lock, and
    // over release it waits until it may end.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // The child must close its own copy of the writing end, or its read would never see the
        // end of the pipe and it would wait forever.
        close(release[1]);
        // A returned value is an error, so 'f' stands for a failed attempt and 'k' for a lock that
        // is held.
        const char answer = acquire_outbox_lock(folder) ? 'f' : 'k';
        (void)!write(ready[1], &answer, 1);
        char ignored;
        (void)!read(release[0], &ignored, 1);  // returns when the parent closes its end
        _exit(0);
    }
    // With the parent's writing end closed, a child that dies before answering makes the read
    // below return 0, and the assertion fails instead of the test hanging.
    close(ready[1]);
    close(release[0]);
    // Ends the child on every way out of this test, failed assertions included.
    struct Holder {
        pid_t pid;
        int release_fd;
        int ready_fd;
        int status = -1;
        // Closing release_fd comes before waitpid, because the child ends only once its read
        // returns; the other way round both would wait for each other. Setting pid to 0 makes a
        // second call do nothing, so the destructor can run after an explicit end().
        void end() {
            if (pid <= 0) return;
            close(release_fd);
            close(ready_fd);
            waitpid(pid, &status, 0);
            pid = 0;
        }
        ~Holder() { end(); }
    } holder{child, release[1], ready[0]};

    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'k') << "the child could not take the lock";

    // Starts as false, so true has to come from acquire_outbox_lock. This flag separates another
    // running copy from a refusal by the OS.
    bool held_elsewhere = false;
    const auto refused = acquire_outbox_lock(folder, &held_elsewhere);
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(held_elsewhere);
    EXPECT_NE(refused->find("another running copy"), std::string::npos) << *refused;
    EXPECT_FALSE(holds_outbox_lock(folder));

    EventLog log;
    Outbox outbox(queue);
    // A refusal by the OS still loads the file, but here the other copy is using those results,
    // and loading them would let both deliver the same ones.
    EXPECT_EQ(outbox.size(), 0u) << "not loaded without the lock";
    outbox.enqueue("royale", payload_numbered(1), log.sink());
    EXPECT_EQ(
        log.lines(),
        (std::vector<Line>{{"Could not save pending results to disk: " + *refused, "error"}}));
    EXPECT_EQ(read_bytes(queue), file_text);

    outbox.retry_unsaved(log.sink());
    EXPECT_EQ(log.lines().size(), 1u) << "still held: said once";

    holder.end();
    EXPECT_TRUE(WIFEXITED(holder.status) && WEXITSTATUS(holder.status) == 0);
    // The lock went with the child, so this retry can take it, read the file and put the item
    // found there before the one queued here.
    outbox.retry_unsaved(log.sink());
    EXPECT_TRUE(holds_outbox_lock(folder)) << "released when the holder ended, taken again";
    EXPECT_EQ(read_bytes(queue), outbox_file_text({parse_json(file_text).value()[0],
                                                   item_of("royale", payload_numbered(1))}));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], (Line{"Pending results saved to disk again.", "success"}));
}
#endif

}  // namespace
}  // namespace velmora
