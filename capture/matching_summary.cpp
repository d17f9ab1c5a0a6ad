#include "capture/matching_summary.hpp"

#include "capture/first_csv_row.hpp"

namespace velmora {

std::optional<std::string> matching_summary(std::string_view result_text,
                                            std::string_view summary_text) try {
    const std::string result_id = record_value(first_csv_row(result_text), "snapshotid");
    if (result_id.empty()) return std::string();  // a legacy result needs no summary

    const CsvRecord summary = first_csv_row(summary_text);
    const auto id = summary.find("snapshotid");
    if (id == summary.end() || id->second != result_id) return std::nullopt;
    if (lower_case_text(record_value(summary, "status")) != "final") return std::nullopt;
    return std::string(summary_text);
} catch (...) {  // out of memory: keep waiting rather than lose the pair
    return std::nullopt;
}

}  // namespace velmora
