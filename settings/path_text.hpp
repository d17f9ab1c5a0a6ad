#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// The path with the OS's own separator, repeated separators made one and trailing ones
// removed (a root such as "/" or "C:\" keeps its own). A leading pair of backslashes (a
// Windows network path) stays.
std::filesystem::path native_form(const std::filesystem::path& path);

// UTF-8 text lower-cased letter by letter: ASCII and the letters of the Latin-1, Latin
// Extended-A, Greek and Cyrillic blocks. Other characters and invalid bytes stay as they are.
std::string lower_case(std::string_view utf8);

// The path's text, lower-cased, for comparing paths that may differ only in letter case.
std::string lower_case_text(const std::filesystem::path& path);

}  // namespace velmora
