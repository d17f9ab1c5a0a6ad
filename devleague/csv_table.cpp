/*
 * Reads a whole comma- or tab-separated text into a header and data rows, looked up by column name
 * or by position. The constructor drops leading UTF-8 marks, picks one separator for the whole
 * text, splits it into rows and takes the first row that is not blank as the header. Lookups
 * answer an absent row or column with an empty string or nullopt, so short rows need no special
 * care from the caller.
 */
#include "devleague/csv_table.hpp"

#include <algorithm>

namespace velmora::devleague {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// One tab in the first non-blank line is enough: a line holding both commas and tabs is read as
// tab-separated. A text with only blank lines falls back to a comma.
char separator_of(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (std::any_of(line.begin(), line.end(), [](char c) { return !is_blank(c); })) {
            return line.find('\t') != std::string_view::npos ? '\t' : ',';
        }
        start = end + 1;
    }
    return ',';
}

std::vector<std::vector<std::string>> read_rows(std::string_view text, char separator) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    std::size_t i = 0;
    // Drops a row whose fields are all blank, such as ",,", so it becomes neither the header nor a
    // data row. The row is cleared after the move because a moved-from vector has no promised
    // content.
    const auto end_row = [&] {
        row.push_back(std::move(field));
        field.clear();
        const bool blank = std::all_of(row.begin(), row.end(),
                                       [](const std::string& f) { return trim_ascii(f).empty(); });
        if (!blank) rows.push_back(std::move(row));
        row.clear();
    };
    while (i < text.size()) {
        // A field is quoted only when its very first character is a quote.
        if (text[i] == '"') {
            ++i;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
        }
        // Also runs after a closing quote, so text behind it joins the field: "ab"cd reads as
        // abcd.
        while (i < text.size() && text[i] != separator && text[i] != '\n' && text[i] != '\r') {
            field += text[i++];
        }
        if (i >= text.size()) break;
        if (text[i] == separator) {
            row.push_back(std::move(field));
            field.clear();
            ++i;
            continue;
        }
        // CR LF, LF or a lone CR ends the row.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        ++i;
        end_row();
    }
    // Closes a last row that has no line end. After a final line end both are empty, so no extra
    // row appears.
    if (!field.empty() || !row.empty()) end_row();
    return rows;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::string trim_ascii(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

CsvTable::CsvTable(std::string_view text) {
    // A decoded file may still start with its mark.
    while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::vector<std::string>> rows = read_rows(text, separator_of(text));
    if (rows.empty()) return;
    for (const std::string& name : rows.front()) _names.push_back(lower_ascii(trim_ascii(name)));
    _rows.assign(std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end()));
}

// The stored names are lower-case and the comparison is exact, so the name must be given in lower
// case.
bool CsvTable::has_column(std::string_view name) const {
    return std::find(_names.begin(), _names.end(), name) != _names.end();
}

// Searches from the back to find the last of equal names: for a, b, a the distance to rend is 3,
// so the position is 2.
std::optional<std::size_t> CsvTable::column(std::string_view name) const {
    const auto found = std::find(_names.rbegin(), _names.rend(), name);
    if (found == _names.rend()) return std::nullopt;
    return static_cast<std::size_t>(_names.rend() - found - 1);
}

std::string CsvTable::value(std::size_t row, std::string_view name) const {
    const std::optional<std::size_t> at = column(name);
    return at ? value_at(row, *at) : std::string();
}

std::string CsvTable::value_at(std::size_t row, std::size_t column) const {
    if (row >= _rows.size() || column >= _rows[row].size()) return {};
    return trim_ascii(_rows[row][column]);
}

}  // namespace velmora::devleague
