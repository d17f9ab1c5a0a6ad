// What a start makes of the record of queued results in each state a run, a kill or another
// version can leave it in, against a real save folder and a real server.

#include "capture/outbox.hpp"
#include "capture/queued_record.hpp"
#include "capture/watcher.hpp"
#include "settings/json_text.hpp"
#include "watcher_harness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora {
namespace {

using test::TempDir;
using test::watch::EventLog;
using test::watch::GameFiles;
using test::watch::legacy_csv;
using test::watch::race_item;
using test::watch::RecordingServer;
using test::watch::result_csv;
using test::watch::stop_and_wait_ended;
using test::watch::summary_csv;

// Each table row lays down a record, an outbox, leftover temporary files and a race result, then
// runs a real watcher against a recording server and counts the ingests. The files must be in
// place before the start, and the watcher must have ended before the record is read back. A second
// start on the files left by the first must send nothing more. The last tests use `QueuedRecord`
// and the digest directly, without files or server.
constexpr std::string_view RACE = "LastSeasonRace.csv";
constexpr std::string_view RACE_SUMMARY = "LastSeasonRaceSummary.csv";

// Takes the shape of an ordinary race item and replaces both texts, giving what queuing a legacy
// result produces: its own CSV and an empty summary.
Json legacy_item(std::string_view name) {
    Json item = race_item("");
    item["payload"]["csv_content"] = legacy_csv(name);
    item["payload"]["summary_csv_content"] = "";
    return item;
}

// Goes through `add` and `json`, so the rows hold the program's own format and follow it if it
// changes. Ids are given oldest first.
std::string record_of(std::initializer_list<std::string_view> ids) {
    QueuedRecord record;
    for (const auto id : ids) record.add("race", {std::string(id), {}});
    return to_compact_text(record.json());
}

// One row of the table. `sends` counts all ingests of the first start, whether they come from the
// outbox or from the result file; a result present in both must count once.
struct RecordState {
    const char* name;
    std::optional<std::string> record;      // queued.json; nothing: no file
    std::optional<std::string> record_tmp;  // left by a kill before the record's move
    std::vector<Json> outbox;               // outbox.json
    std::optional<std::string> outbox_tmp;  // left by a kill before the outbox's move
    std::string result;                     // LastSeasonRace.csv, with a final summary
    std::size_t sends;                      // ingests the start makes
};

// Makes GoogleTest name the row in failures instead of dumping its bytes.
void PrintTo(const RecordState& row, std::ostream* out) {
    *out << row.name;
}

// Has to stand above the table, whose rows copy it during initialisation.
const std::string R1 = result_csv("R1");

// With no usable record there is no telling what was queued before, so the result found is taken
// as seen: 0 sends. A readable record that lacks the result means it is new: 1 send. In the kill
// rows, 0 would be a lost result and 2 a doubled one.
const RecordState RECORD_STATES[] = {
    // A fresh install or an upgrade from a version without the record: taken as seen.
    {"Missing", std::nullopt, std::nullopt, {}, std::nullopt, R1, 0},
    {"MissingLegacy", std::nullopt, std::nullopt, {}, std::nullopt, legacy_csv("L"), 0},
    {"Unreadable", "{not a record", std::nullopt, {}, std::nullopt, R1, 0},
    {"NotAnObject", "[1, 2]", std::nullopt, {}, std::nullopt, R1, 0},
    {"HoldsIt", record_of({"R0", "R1"}), std::nullopt, {}, std::nullopt, R1, 0},
    {"LacksIt", record_of({"R0"}), std::nullopt, {}, std::nullopt, R1, 1},
    {"LacksItLegacy", record_of({"R0"}), std::nullopt, {}, std::nullopt, legacy_csv("L"), 1},
    {"NoEntryForTheKind", R"({"version": 1, "queued": {}})", std::nullopt, {}, std::nullopt, R1, 1},
    {"NewerVersionHoldsIt",
     R"({"version": 7, "queued": {"race": [{"snapshotid": "R1", "at": 5}, {"other": 1}]}})",
     std::nullopt,
     {},
     std::nullopt,
     R1,
     0},
    {"NewerVersionLacksIt",
     R"({"version": 7, "queued": {"race": [{"other": 1}]}, "x": [1]})",
     std::nullopt,
     {},
     std::nullopt,
     R1,
     1},
    // Kills during the save after a result was queued: the outbox was written first.
    {"KilledBeforeTheOutboxMoved",
     record_of({"R0"}),
     std::nullopt,
     {},
     outbox_file_text({race_item("R1")}),
     R1,
     1},
    {"KilledBeforeTheRecordWasWritten",
     record_of({"R0"}),
     std::nullopt,
     {race_item("R1")},
     std::nullopt,
     R1,
     1},
    {"KilledBeforeTheRecordMoved",
     record_of({"R0"}),
     record_of({"R0", "R1"}),
     {race_item("R1")},
     std::nullopt,
     R1,
     1},
    {"KilledBeforeTheRecordWasWrittenLegacy",
     record_of({"R0"}),
     std::nullopt,
     {legacy_item("L")},
     std::nullopt,
     legacy_csv("L"),
     1},
};

class RecordStates : public ::testing::TestWithParam<RecordState> {
protected:
    // The paths below, and `game` through `save`, are built from this member, so it must be
    // declared before them.
    TempDir root;
    std::filesystem::path save = root / "SaveGames";
    std::filesystem::path settings = root / "Velmora";
    std::filesystem::path queue_path = settings / "outbox.json";
    GameFiles game{save};
    RecordingServer server;
    std::shared_ptr<EventLog> log = EventLog::make();

    // Uses the same folders, server and log on each call, so a second call acts as a restart on
    // what the first run left behind. The short poll interval keeps the waits for several passes
    // brief.
    std::shared_ptr<Watcher> start() {
        WatcherOptions options;
        options.queue_path = queue_path;
        options.program_folder = root / "program";
        options.poll_interval = std::chrono::milliseconds(20);
        options.heartbeat_passes = 1;
        auto watcher =
            Watcher::create(save, server.url(), "streamer", EventLog::sink_of(log), options);
        watcher->start();
        return watcher;
    }
};

TEST_P(RecordStates, StartSendsOnlyWhatWasNeverQueued) {
    const RecordState& row = GetParam();
    std::filesystem::create_directories(settings);
    if (row.record) test::watch::write_bytes(settings / "queued.json", *row.record);
    if (row.record_tmp) test::watch::write_bytes(settings / "queued.tmp", *row.record_tmp);
    // Written even when the row has no items, so the start finds an outbox file in every row.
    test::watch::write_bytes(queue_path, outbox_file_text(row.outbox));
    if (row.outbox_tmp) test::watch::write_bytes(settings / "outbox.tmp", *row.outbox_tmp);
    game.write(RACE, row.result);
    // The summary is R1's in the legacy rows too; a legacy result is queued without a matching
    // one.
    game.write(RACE_SUMMARY, summary_csv("R1"));

    auto watcher = start();
    // Skipped for rows expecting no sends; for those the passes below give a wrong send time to
    // show up.
    if (row.sends > 0) {
        ASSERT_TRUE(server.wait_for_ingests(row.sends)) << log->dump();
    }
    ASSERT_TRUE(server.wait_passes(3));
    // The watcher has to be finished before the counts and the record are checked, or it could
    // still be sending or writing.
    ASSERT_TRUE(stop_and_wait_ended(watcher));
    EXPECT_EQ(server.ingests().size(), row.sends) << log->dump();

    // Whatever the state, the record now holds the result, and what a newer version wrote stays.
    const QueuedRecordRead read = read_queued_record(settings / "queued.json");
    ASSERT_EQ(read.state, QueuedRecordRead::State::loaded);
    // Holds for the rows with 0 sends as well: a result taken as seen is written into the record,
    // so later starts know it.
    EXPECT_TRUE(read.record.holds("race", queued_mark_of(row.result)))
        << to_compact_text(read.record.json());
    // Plain text search, with one space after the colon. A new row for a newer version needs the
    // same spacing, or these checks are silently skipped.
    if (row.record && row.record->find("\"version\": 7") != std::string::npos) {
        // The version must stay 7 after this program has saved the record; a missing member would
        // read as 0 and fail.
        EXPECT_EQ(read.record.json().value("version", 0), 7);
        const std::optional<Json> before = parse_json(*row.record);
        if (before->contains("x")) {
            EXPECT_EQ(read.record.json()["x"], (*before)["x"]);
        }
    }

    // Nor does the next start.
    auto again = start();
    ASSERT_TRUE(server.wait_passes(3));
    ASSERT_TRUE(stop_and_wait_ended(again));
    // The server's count covers both runs, so an unchanged total means the second start sent
    // nothing.
    EXPECT_EQ(server.ingests().size(), row.sends) << log->dump();
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordStates, ::testing::ValuesIn(RECORD_STATES),
                         [](const auto& info) { return std::string(info.param.name); });

// Adding five more than the limit drops R0 to R4. With a limit of 10, R0 to R14 go in and R5 to
// R14 remain; adding R5 again moves it behind R14 and leaves R6 as the oldest.
TEST(QueuedRecord, KeepsTheNewestMarksOfEachKind) {
    QueuedRecord record;
    for (std::size_t i = 0; i < QUEUED_MARKS_KEPT + 5; ++i) {
        record.add("race", {"R" + std::to_string(i), {}});
    }
    // Kinds are kept apart: this mark takes no place from the race marks, and the same text is not
    // found under `race`.
    record.add("royale", queued_mark_of(legacy_csv("L")));
    record.add("race", {"R5", {}});  // again: becomes the newest, not a second entry
    EXPECT_FALSE(record.holds("race", {"R4", {}}));
    EXPECT_TRUE(record.holds("race", {"R5", {}}));
    EXPECT_TRUE(record.holds("race", {"R6", {}}));
    EXPECT_EQ(record.json()["queued"]["race"].size(), QUEUED_MARKS_KEPT);
    // A mark made from an id alone is written with just that member, without an empty second one.
    EXPECT_EQ(record.json()["queued"]["race"].back(), (Json{{"snapshotid", "R5"}}));
    EXPECT_TRUE(record.holds("royale", queued_mark_of(legacy_csv("L"))));
    EXPECT_FALSE(record.holds("royale", queued_mark_of(legacy_csv("M"))));
    EXPECT_FALSE(record.holds("race", queued_mark_of(legacy_csv("L"))));
}

TEST(QueuedRecord, DigestIsStableAndTellsTextsApart) {
    // Literal values pin the algorithm and the layout: name, 64-bit hash in hex, then the text's
    // length, here 0 and below 1. FNV-1a leaves its starting value unchanged for an empty text.
    EXPECT_EQ(text_digest(""), "fnv1a64:cbf29ce484222325:0");
    EXPECT_EQ(text_digest("a"), "fnv1a64:af63dc4c8601ec8c:1");
    EXPECT_NE(text_digest(legacy_csv("L")), text_digest(legacy_csv("M")));
}

}  // namespace
}  // namespace velmora
