#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::devleague {

// What the league reads out of one delivered result. The columns are the simulated game's
// (README, "The dev league"): `SnapshotId`, `Player`, `Points`, `WorldRecord` in the result,
// `MapName` in the custom-map file; names match trimmed and in any letter case.
struct ResultFigures {
    std::string snapshot_id;        // empty for a legacy result
    std::int64_t entries = 0;       // data rows of the result
    std::int64_t points = 0;        // sum of `Points` over the rows
    std::string map_name;           // races only
    bool new_world_record = false;  // races only: a row marked in `WorldRecord`
    std::string wr_holder;          // that row's `Player`

    bool operator==(const ResultFigures&) const = default;
};

// `kind` is "race" or "royale"; map_csv is the custom-map text (empty when none).
ResultFigures figures_of(std::string_view kind, std::string_view csv, std::string_view map_csv);

}  // namespace velmora::devleague
