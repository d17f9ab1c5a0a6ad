#pragma once

#include <array>
#include <string_view>

namespace velmora {

struct ResultFilePair {
    std::string_view kind;     // "race" or "royale"
    std::string_view result;   // the result file's name
    std::string_view summary;  // the summary file's name
    std::string_view label;    // "Race" or "Royale"
};

inline constexpr std::array<ResultFilePair, 2> RESULT_FILES{{
    {"race", "LastSeasonRace.csv", "LastSeasonRaceSummary.csv", "Race"},
    {"royale", "LastSeasonRoyale.csv", "LastSeasonRoyaleSummary.csv", "Royale"},
}};

inline constexpr std::string_view MAP_FILE = "LastCustomRaceMapPlayed.csv";

inline constexpr std::array<std::string_view, 5> WATCHED{
    "LastSeasonRace.csv",          "LastSeasonRaceSummary.csv",   "LastSeasonRoyale.csv",
    "LastSeasonRoyaleSummary.csv", "LastCustomRaceMapPlayed.csv",
};

}  // namespace velmora
