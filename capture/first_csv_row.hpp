#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora {

// Lower-cased, trimmed column name -> trimmed value of the first data row.
using CsvRecord = std::unordered_map<std::string, std::string>;

// The first data row of a UTF-8 CSV text in the game's dialect; empty when there is no
// data row or the text cannot be read. Never throws.
CsvRecord first_csv_row(std::string_view text);

// A record's value, or "" when the column is absent.
std::string record_value(const CsvRecord& record, const std::string& name);

}  // namespace velmora
