#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::devleague {

// A result text read whole: the header's names (trimmed, ASCII lower-case) and every data
// row. Comma or tab as the first non-blank line says, double quotes for quoting. Reading
// never fails: a text that breaks the dialect reads as far as it makes sense.
class CsvTable {
public:
    explicit CsvTable(std::string_view text);

    std::size_t data_rows() const { return _rows.size(); }
    bool has_column(std::string_view name) const;
    // The position of a named column (the last of two of one name, as in the program's
    // reader). Look a column up once and read every row with value_at: a wide header read
    // once per row makes a large text quadratic.
    std::optional<std::size_t> column(std::string_view name) const;
    // The trimmed value of a column in a data row; empty when either is absent.
    std::string value(std::size_t row, std::string_view name) const;
    // The trimmed value at a position in a data row; empty when absent.
    std::string value_at(std::size_t row, std::size_t column) const;

private:
    std::vector<std::string> _names;
    std::vector<std::vector<std::string>> _rows;
};

// ASCII white space trimmed from both ends.
std::string trim_ascii(std::string_view text);

}  // namespace velmora::devleague
