#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace velmora::devleague {

inline constexpr const char* RACE_FILE = "LastSeasonRace.csv";
inline constexpr const char* RACE_SUMMARY_FILE = "LastSeasonRaceSummary.csv";
inline constexpr const char* ROYALE_FILE = "LastSeasonRoyale.csv";
inline constexpr const char* ROYALE_SUMMARY_FILE = "LastSeasonRoyaleSummary.csv";
inline constexpr const char* MAP_FILE = "LastCustomRaceMapPlayed.csv";

enum class TextEncoding {
    utf8,     // no mark
    utf16le,  // with its mark
    latin1,   // one byte per character; the round only uses names that fit
};

// One simulated result: its texts in UTF-8 (written in `encoding`) and what the league
// should make of them.
struct GameRound {
    std::string kind;  // "race" or "royale"
    std::string snapshot_id;
    TextEncoding encoding = TextEncoding::utf8;
    char separator = ',';
    std::string result;
    std::string provisional_summary;
    std::string final_summary;
    std::optional<std::string> map;  // a custom map, for some races
    std::int64_t players = 0;
    std::int64_t points = 0;
    std::optional<std::string> world_record_holder;
};

// Round `index` of a run: races, the third of every four a royale; encodings and separators
// take turns so that a few rounds show every mix.
GameRound make_round(int index, std::mt19937_64& random);

// UTF-8 text in the given encoding (Latin-1: characters above U+00FF become '?').
std::string encode_text(std::string_view utf8, TextEncoding encoding);

// Writes the file whole, as the game does; throws std::runtime_error on failure.
void write_game_file(const std::filesystem::path& file, std::string_view utf8,
                     TextEncoding encoding);

}  // namespace velmora::devleague
