// The simulated game's files as the program reads them, and as the league counts them.
#include "capture/first_csv_row.hpp"
#include "capture/matching_summary.hpp"
#include "capture/result_file.hpp"
#include "devleague/game_files.hpp"
#include "devleague/result_figures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace velmora::test {
namespace {

using devleague::GameRound;
using devleague::TextEncoding;

// EXPECT is used because gtest's ASSERT macros cannot return from a function that yields a value.
// After a failed read the test goes on with whatever text holds.
std::string read_back(const std::filesystem::path& file) {
    std::string text;
    const auto error = read_result_file(file, text);
    EXPECT_FALSE(error) << file;
    return text;
}

TEST(DevGame, EveryMixOfEncodingAndSeparatorPairsAndCountsAsWritten) {
    TempDir dir;
    // The fixed seed starts the generator in the same state on each run, so the coverage checks
    // after the loop do not depend on luck.
    std::mt19937_64 random(7);
    std::set<std::pair<TextEncoding, char>> mixes;
    bool royale = false;
    bool map = false;
    bool record = false;
    for (int index = 0; index < 12; ++index) {
        const GameRound round = devleague::make_round(index, random);
        SCOPED_TRACE("round " + std::to_string(index) + " " + round.kind);
        mixes.insert({round.encoding, round.separator});
        royale = royale || round.kind == "royale";
        map = map || round.map.has_value();
        record = record || round.world_record_holder.has_value();

        devleague::write_game_file(dir / "result.csv", round.result, round.encoding);
        devleague::write_game_file(dir / "provisional.csv", round.provisional_summary,
                                   round.encoding);
        devleague::write_game_file(dir / "final.csv", round.final_summary, round.encoding);
        const std::string result = read_back(dir / "result.csv");
        // Names with accents, quotes and commas come back as they were written.
        EXPECT_EQ(result, round.result);
        EXPECT_EQ(record_value(first_csv_row(result), "snapshotid"), round.snapshot_id);
        // The provisional summary must not pair with the result, while the final one of the same
        // round must. Checking both shows that the match tells them apart.
        EXPECT_FALSE(matching_summary(result, read_back(dir / "provisional.csv")));
        EXPECT_TRUE(matching_summary(result, read_back(dir / "final.csv")));

        // This stays empty for a round without a map, and figures_of must then give an empty map
        // name.
        std::string map_text;
        if (round.map) {
            devleague::write_game_file(dir / "map.csv", *round.map, round.encoding);
            map_text = read_back(dir / "map.csv");
        }
        const devleague::ResultFigures figures =
            devleague::figures_of(round.kind, result, map_text);
        EXPECT_EQ(figures.snapshot_id, round.snapshot_id);
        EXPECT_EQ(figures.entries, round.players);
        EXPECT_EQ(figures.points, round.points);
        EXPECT_EQ(figures.wr_holder, round.world_record_holder.value_or(""));
        // Both sides are booleans: the name is empty exactly when the round has no map.
        EXPECT_EQ(figures.map_name.empty(), !round.map);
    }
    // The set drops repeats, so the twelve rounds must produce six different pairs of encoding and
    // separator.
    EXPECT_EQ(mixes.size(), 6u);
    // Without these flags the optional map and record checks could pass without ever meeting such
    // a round.
    EXPECT_TRUE(royale && map && record);
}

TEST(DevGame, Utf16TextKeepsCharactersBeyondTheBasicPlane) {
    // The four UTF-8 bytes are U+1F3C5. Less 0x10000 that is 0xF3C5, which splits into the
    // surrogates D83C and DFC5, stored low byte first after the FF FE mark. The explicit length 8
    // is needed because the text holds a zero byte.
    EXPECT_EQ(devleague::encode_text("a\xF0\x9F\x8F\x85", TextEncoding::utf16le),
              std::string("\xFF\xFE"
                          "a\0\x3C\xD8\xC5\xDF",
                          8));
    EXPECT_EQ(devleague::encode_text("Zo\xC3\xAB", TextEncoding::latin1), "Zo\xEB");
}

}  // namespace
}  // namespace velmora::test
