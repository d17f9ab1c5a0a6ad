#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

inline constexpr const char* CHROMIUM = "/usr/bin/chromium";

// The command line of a headless Chromium that stays off the network but for what it is
// given; `tail` ends it (a URL, or --dump-dom and a URL).
std::vector<std::string> headless_chromium(const std::filesystem::path& profile,
                                           const std::vector<std::string>& tail);

}  // namespace velmora::test
