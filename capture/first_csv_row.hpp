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

// Trims the result files' white-space set (not isspace: U+FEFF and U+200B are kept) from
// both ends.
std::string trim_white_space(std::string_view text);

// Unicode lower-casing of Latin, Greek, Cyrillic and a few more scripts; bytes that are not
// well-formed UTF-8 pass through unchanged.
std::string lower_case_text(std::string_view text);

}  // namespace velmora
