#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The summary text when it is final for the result's snapshot id, "" for a legacy result
// (no snapshot id), nothing while the matching final summary is not there yet.
std::optional<std::string> matching_summary(std::string_view result_text,
                                            std::string_view summary_text);

}  // namespace velmora
