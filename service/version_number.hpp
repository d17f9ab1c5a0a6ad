#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

// A program version as a Windows version resource holds it: four numbers a.b.c.d.
using VersionNumber = std::array<std::uint16_t, 4>;

// "a.b.c.d" with one to four numbers, each 0 to 65535; missing ones count as 0, so "0.6" is
// 0.6.0.0. Nothing for any other text: signs, spaces, an empty number, a fifth one.
std::optional<VersionNumber> parse_version(std::string_view text);

// Whether `offered` comes after `running`. False when either is not a version: an update is
// installed only when it is known to go forwards.
bool is_newer_version(std::string_view offered, std::string_view running);

}  // namespace velmora
