// Pairing of one result kind with its final summary, called directly on a watcher whose
// thread never runs.

#include "capture/watched_files.hpp"
#include "capture/watcher.hpp"
#include "settings/json_text.hpp"
#include "watcher_harness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

using test::TempDir;
using test::watch::EventLog;
using test::watch::GameFiles;
using test::watch::legacy_csv;
using test::watch::race_item;
using test::watch::result_csv;
using test::watch::summary_csv;

// Temporary folders get the game's CSV files, then `_try_queue_result` is called directly for one
// kind, and three things are checked: the returned outcome, the lines in the event log and the
// items in the outbox file. The watcher is never started, so nothing is sent and queued items stay
// in the file to be counted. The table covers single calls; the tests after it make several calls
// on one watcher, or on two watchers sharing an outbox, where the order of writes and calls
// decides the outcome.
constexpr std::string_view RACE = "LastSeasonRace.csv";
constexpr std::string_view RACE_SUMMARY = "LastSeasonRaceSummary.csv";
constexpr std::string_view ROYALE = "LastSeasonRoyale.csv";
constexpr std::string_view ROYALE_SUMMARY = "LastSeasonRoyaleSummary.csv";
// The complete message, compared and counted as a whole. It ends in an ellipsis rather than ": ",
// so the table test does not treat it as a prefix.
constexpr std::string_view RACE_WAITING = "Race captured — waiting for its matching final summary…";

class PairingTest : public ::testing::Test {
protected:
    // Must stay the first member: `queue_path` and `game` are built from it, and members are
    // destroyed in reverse order, so the folder outlives them.
    TempDir root;
    std::filesystem::path queue_path = root / "Velmora" / "outbox.json";
    GameFiles game{root / "SaveGames"};
    std::shared_ptr<EventLog> log = EventLog::make();

    // Two calls give two watchers on the same outbox file and the same log, which is how a watcher
    // and its successor are set up. A test that needs an outbox from an earlier run has to write
    // it before calling this.
    std::shared_ptr<Watcher> make_watcher() {
        WatcherOptions options;
        options.queue_path = queue_path;
        options.program_folder = root / "program";
        // Nothing here talks to a server; the address only has to be well-formed.
        return Watcher::create(game.folder(), "http://127.0.0.1:9", "streamer",
                               EventLog::sink_of(log), options);
    }

    // Loads the file afresh on each call, so the tests see what was really saved and not what a
    // watcher holds in memory.
    std::vector<Json> queued_items() const { return load_outbox_file(queue_path); }
};

// ---- One call, one outcome --------------------------------------------------------------

struct GameFile {
    std::string_view name;
    std::optional<std::string> text;  // nothing: a folder of that name, which cannot be read
};

// One row of the table. A file not listed in `files` is absent, which differs from a listed file
// without text: absent gives no error line, unreadable gives one.
struct PairingCase {
    const char* name;
    std::string_view kind;
    std::vector<GameFile> files;
    PairingOutcome outcome;
    // A start ending in ": " is matched as a prefix, since the system's description follows it;
    // other texts must match completely. The list must be complete and in order: an extra log line
    // fails the row.
    std::vector<std::pair<std::string, std::string>> messages;  // (start of message, level)
    std::vector<std::pair<std::string, std::string>> payload;   // members in order; empty: none
};

// The CRLF line ends matter: the payload must carry the text exactly as it stands in the file.
// Defined above the table because the rows copy it while the file's globals are initialised in
// order.
const std::string MAP_TEXT = "map_name,author\r\nTrack/One,someone\r\n";

// Rows differ in what may hold a result back. A missing, non-final or differently spelled summary
// does (`abc` against `ABC` waits), while a legacy result needs no summary and a map never delays
// a race. A summary lying beside a legacy result is left out of its payload.
const PairingCase PAIRING_CASES[] = {
    {"RaceWithFinalSummaryAndMap",
     "race",
     {{RACE, result_csv("A1")}, {RACE_SUMMARY, summary_csv("A1")}, {MAP_FILE, MAP_TEXT}},
     PairingOutcome::queued,
     {},
     {{"streamer_username", "streamer"},
      {"csv_content", result_csv("A1")},
      {"summary_csv_content", summary_csv("A1")},
      {"map_csv_content", MAP_TEXT}}},
    {"RaceWithoutMapFileHasEmptyMap",
     "race",
     {{RACE, result_csv("A1")}, {RACE_SUMMARY, summary_csv("A1")}},
     PairingOutcome::queued,
     {},
     {{"streamer_username", "streamer"},
      {"csv_content", result_csv("A1")},
      {"summary_csv_content", summary_csv("A1")},
      {"map_csv_content", ""}}},
    {"RoyaleHasNoMapMember",
     "royale",
     {{ROYALE, result_csv("R1")}, {ROYALE_SUMMARY, summary_csv("R1")}, {MAP_FILE, MAP_TEXT}},
     PairingOutcome::queued,
     {},
     {{"streamer_username", "streamer"},
      {"csv_content", result_csv("R1")},
      {"summary_csv_content", summary_csv("R1")}}},
    {"LegacyResultGoesWithEmptySummary",
     "race",
     {{RACE, legacy_csv()}, {RACE_SUMMARY, summary_csv("A1")}},
     PairingOutcome::queued,
     {},
     {{"streamer_username", "streamer"},
      {"csv_content", legacy_csv()},
      {"summary_csv_content", ""},
      {"map_csv_content", ""}}},
    {"SummaryIdInOtherCaseWaits",
     "race",
     {{RACE, result_csv("abc")}, {RACE_SUMMARY, summary_csv("ABC")}},
     PairingOutcome::wait,
     {{std::string(RACE_WAITING), "info"}},
     {}},
    {"SummaryNotFinalWaits",
     "royale",
     {{ROYALE, result_csv("R1")}, {ROYALE_SUMMARY, summary_csv("R1", "provisional")}},
     PairingOutcome::wait,
     {{"Royale captured — waiting for its matching final summary…", "info"}},
     {}},
    {"SummaryAbsentWaits",
     "race",
     {{RACE, result_csv("A1")}},
     PairingOutcome::wait,
     {{std::string(RACE_WAITING), "info"}},
     {}},
    {"ResultAbsentWaitsSilently",
     "race",
     {{RACE_SUMMARY, summary_csv("A1")}},
     PairingOutcome::wait,
     {},
     {}},
    {"ResultUnreadableIsReported",
     "race",
     {{RACE, std::nullopt}, {RACE_SUMMARY, summary_csv("A1")}},
     PairingOutcome::wait,
     {{"Read error LastSeasonRace.csv: ", "error"}},
     {}},
    {"SummaryUnreadableCountsAsEmpty",
     "race",
     {{RACE, legacy_csv()}, {RACE_SUMMARY, std::nullopt}},
     PairingOutcome::queued,
     {{"Read error LastSeasonRaceSummary.csv: ", "error"}},
     {{"streamer_username", "streamer"},
      {"csv_content", legacy_csv()},
      {"summary_csv_content", ""},
      {"map_csv_content", ""}}},
    {"MapUnreadableNeverHoldsRaceBack",
     "race",
     {{RACE, result_csv("A1")}, {RACE_SUMMARY, summary_csv("A1")}, {MAP_FILE, std::nullopt}},
     PairingOutcome::queued,
     {{"Read error LastCustomRaceMapPlayed.csv: ", "error"}},
     {{"streamer_username", "streamer"},
      {"csv_content", result_csv("A1")},
      {"summary_csv_content", summary_csv("A1")},
      {"map_csv_content", ""}}},
};

// GoogleTest finds this by argument type and prints the row's name in failures instead of the raw
// bytes of the struct.
void PrintTo(const PairingCase& row, std::ostream* out) {
    *out << row.name;
}

// `WithParamInterface` is used rather than `TestWithParam`, because `PairingTest` already derives
// from `::testing::Test` and a second copy of that base would be ambiguous.
class PairingCases : public PairingTest, public ::testing::WithParamInterface<PairingCase> {};

TEST_P(PairingCases, GivesOutcomeMessagesAndPayload) {
    const PairingCase& row = GetParam();
    for (const auto& file : row.files) {
        if (file.text) {
            game.write(file.name, *file.text);
        } else {
            game.make_unreadable(file.name);
        }
    }
    auto watcher = make_watcher();

    EXPECT_EQ(watcher->_try_queue_result(row.kind), row.outcome);

    const auto lines = log->lines();
    // Has to be an ASSERT: the loop indexes `row.messages` by the position of the log line and
    // would run past its end if more lines were logged.
    ASSERT_EQ(lines.size(), row.messages.size()) << log->dump();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& [expected, level] = row.messages[i];
        EXPECT_EQ(lines[i].level, level);
        if (expected.ends_with(": ")) {
            // "Read error {file}: " and then the system's own description.
            EXPECT_TRUE(lines[i].message.starts_with(expected)) << lines[i].message;
            // Strictly longer, so "Read error LastSeasonRace.csv: " with nothing after it fails
            // although the prefix matches.
            EXPECT_GT(lines[i].message.size(), expected.size()) << lines[i].message;
        } else {
            EXPECT_EQ(lines[i].message, expected);
        }
    }

    const auto items = queued_items();
    if (row.payload.empty()) {
        EXPECT_TRUE(items.empty());
        return;
    }
    // Stops the test here if nothing was queued, before `items[0]` is read.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["kind"], std::string(row.kind));
    const Json& payload = items[0]["payload"];
    // Equal sizes let `member` step along with the expected list without passing the end. This
    // also catches an unwanted member, such as a map in a royale payload.
    ASSERT_EQ(payload.size(), row.payload.size()) << payload.dump();
    auto member = payload.items().begin();
    // Members are compared by position, so their order is part of the check. `streamer_username`
    // before `csv_content` is not alphabetical; a Json type that sorts its keys would fail here.
    for (const auto& [name, value] : row.payload) {
        EXPECT_EQ(member.key(), name);
        EXPECT_EQ(member.value(), value) << name;
        ++member;
    }
}

// The row's name becomes the last part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, PairingCases, ::testing::ValuesIn(PAIRING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A result's life over several attempts ------------------------------------------------

TEST_F(PairingTest, WaitingMessageOncePerIdAndANewIdReplacesTheOld) {
    // One watcher is used throughout, since it is its memory of the announced and queued ids that
    // is tested. The count of waiting messages goes 1 for A, 2 for B, still 2 when A's late
    // summary arrives, and 3 for C.
    auto watcher = make_watcher();
    game.write(RACE, result_csv("A"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(watcher->_try_queue_result("race"), PairingOutcome::wait);
    }
    EXPECT_EQ(log->count(std::string(RACE_WAITING), "info"), 1u);

    game.write(RACE, result_csv("B"));
    EXPECT_EQ(watcher->_try_queue_result("race"), PairingOutcome::wait);
    EXPECT_EQ(log->count(std::string(RACE_WAITING), "info"), 2u);

    // A's summary arrives too late: A is never queued.
    game.write(RACE_SUMMARY, summary_csv("A"));
    // The current result is B, so A's summary does not match. B has been announced already and no
    // message is added.
    EXPECT_EQ(watcher->_try_queue_result("race"), PairingOutcome::wait);
    EXPECT_EQ(log->count(std::string(RACE_WAITING), "info"), 2u);

    game.write(RACE_SUMMARY, summary_csv("B"));
    EXPECT_EQ(watcher->_try_queue_result("race"), PairingOutcome::queued);
    auto items = queued_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["payload"]["csv_content"], result_csv("B"));

    // The same result rewritten after it was queued.
    game.touch(RACE);
    // `done` differs from `wait`: the id is known as queued, and the matching summary still on
    // disk does not queue it again.
    EXPECT_EQ(watcher->_try_queue_result("race"), PairingOutcome::done);
    EXPECT_EQ(queued_items().size(), 1u);

    // A new result after a queued one gets its own waiting message.
    game.write(RACE, result_csv("C"));
    EXPECT_EQ(watcher->_try_queue_result("race"), PairingOutcome::wait);
    EXPECT_EQ(log->count(std::string(RACE_WAITING), "info"), 3u);
}

// The same legacy text gives `queued` twice and two items, where a result with an id would give
// `done` the second time. Repeated calls are therefore not harmless for legacy files.
TEST_F(PairingTest, LegacyResultIsQueuedEveryTime) {
    auto watcher = make_watcher();
    game.write(RACE, legacy_csv());
    EXPECT_EQ(watcher->_try_queue_result("race"), PairingOutcome::queued);
    EXPECT_EQ(watcher->_try_queue_result("race"), PairingOutcome::queued);
    EXPECT_EQ(queued_items().size(), 2u);
    EXPECT_TRUE(log->lines().empty()) << log->dump();
}

// The last usable race item decides, not the whole list: B gives `done`, while A, also in the file
// but older, is queued again. If the malformed item holding C counted as a race, B would no longer
// be the last.
TEST_F(PairingTest, OutboxOfEarlierRunTellsWhatWasQueued) {
    std::vector<Json> items{race_item("A"), race_item("B")};
    // Shapes the program never writes; they must neither count nor stop construction.
    items.push_back(Json{{"kind", "race"}});
    items.push_back(Json{{"kind", "race"}, {"payload", "text"}});
    items.push_back(Json{{"payload", {{"csv_content", result_csv("C")}}}});
    items.push_back(Json{{"kind", "race"}, {"payload", {{"csv_content", 5}}}});
    items.push_back(Json{{"kind", 7}, {"payload", {{"csv_content", result_csv("D")}}}});
    // Written before the watcher is made, because it learns from this file during construction.
    test::watch::write_bytes(queue_path, outbox_file_text(items));

    auto watcher = make_watcher();

    game.write(RACE, result_csv("B"));
    game.write(RACE_SUMMARY, summary_csv("B"));
    EXPECT_EQ(watcher->_try_queue_result("race"), PairingOutcome::done);

    game.write(RACE, result_csv("A"));
    game.write(RACE_SUMMARY, summary_csv("A"));
    EXPECT_EQ(watcher->_try_queue_result("race"), PairingOutcome::queued);
    // The malformed items survive the save: seven were in the file, and with A queued again there
    // are eight.
    EXPECT_EQ(queued_items().size(), items.size() + 1);
}

// A replaced watcher's last pass and its successor can both see the same new result: the
// shared outbox lets only one of them queue it, whichever comes first.
TEST_F(PairingTest, TwoWatchersOnOneOutboxQueueAResultOnce) {
    // Both watchers exist before S1 is queued, so the new one cannot have learned of it from the
    // file at construction. Its `done` has to come from what the two share while running.
    auto old_watcher = make_watcher();
    auto new_watcher = make_watcher();
    game.write(RACE, result_csv("S1"));
    game.write(RACE_SUMMARY, summary_csv("S1"));

    EXPECT_EQ(old_watcher->_try_queue_result("race"), PairingOutcome::queued);
    EXPECT_EQ(new_watcher->_try_queue_result("race"), PairingOutcome::done);
    EXPECT_EQ(queued_items().size(), 1u);

    // A later result is still queued by whichever watcher sees it.
    game.write(RACE, result_csv("S2"));
    game.write(RACE_SUMMARY, summary_csv("S2"));
    EXPECT_EQ(new_watcher->_try_queue_result("race"), PairingOutcome::queued);
    EXPECT_EQ(queued_items().size(), 2u);
}

// Two slashes are used because removing just one would still leave an address ending in a slash.
TEST_F(PairingTest, ServerAddressLosesEveryTrailingSlash) {
    auto watcher = Watcher::create(game.folder(), "http://127.0.0.1:9//", "streamer",
                                   EventLog::sink_of(log), {queue_path, root / "program"});
    EXPECT_EQ(watcher->server_url, "http://127.0.0.1:9");
}

}  // namespace
}  // namespace velmora
