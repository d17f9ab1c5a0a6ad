#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

namespace velmora::test {

// Waits until the four overlay files in `folder` hold `texts` (total points, points today,
// world records, average points per race), then checks each, naming any that differs.
void expect_overlay_files(const std::filesystem::path& folder,
                          const std::array<std::string, 4>& texts, std::chrono::seconds limit);

}  // namespace velmora::test
