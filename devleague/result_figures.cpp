/*
 * Turns the CSV text of one result into the figures that the league stores. Entries, points and
 * the snapshot id are read for every kind; the world record and the map name only for races.
 * Absent columns leave the defaults for points and the record, and unusable point values count as
 * 0, so a damaged row does not reject the whole result.
 */
#include "devleague/result_figures.hpp"

#include "devleague/csv_table.hpp"

#include <charconv>

namespace velmora::devleague {
namespace {

// Points outside this range are taken for garbage, so no sum of them can overflow.
constexpr std::int64_t MAX_ROW_POINTS = 1'000'000;

// The whole text must be one integer: "+25" gives 25, since from_chars would refuse the plus sign,
// while "12.5", "" and "1000001" give 0.
std::int64_t points_of(const std::string& text) {
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+') ++begin;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end) return 0;
    if (value > MAX_ROW_POINTS || value < -MAX_ROW_POINTS) return 0;
    return value;
}

// Works on its own copy, lowering ASCII letters only, so "TRUE" and "X" count as marks, but "2"
// and "" do not.
bool marked(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text == "1" || text == "true" || text == "yes" || text == "x";
}

}  // namespace

ResultFigures figures_of(std::string_view kind, std::string_view csv, std::string_view map_csv) {
    const CsvTable result(csv);
    ResultFigures figures;
    figures.entries = static_cast<std::int64_t>(result.data_rows());
    figures.snapshot_id = result.value(0, "snapshotid");
    if (const std::optional<std::size_t> points = result.column("points")) {
        for (std::size_t row = 0; row < result.data_rows(); ++row) {
            figures.points += points_of(result.value_at(row, *points));
        }
    }
    if (kind != "race") return figures;

    const std::optional<std::size_t> record = result.column("worldrecord");
    const std::optional<std::size_t> player = result.column("player");
    // Without a record column the loop does not run. The first marked row names the holder; later
    // marks are ignored.
    for (std::size_t row = 0; record && row < result.data_rows(); ++row) {
        if (marked(result.value_at(row, *record))) {
            figures.new_world_record = true;
            figures.wr_holder = player ? result.value_at(row, *player) : std::string();
            break;
        }
    }
    const CsvTable map(map_csv);
    // Without a `mapname` heading the first cell is taken as the name.
    figures.map_name = map.has_column("mapname") ? map.value(0, "mapname") : map.value_at(0, 0);
    return figures;
}

}  // namespace velmora::devleague
