#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// JSON text whose numbers beyond the double range (1e400, -1e400, a 400-digit integer) are
// written as 0 or -0, which the parser accepts; it refuses the originals although they are
// valid JSON.
struct TamedNumbers {
    std::string text;
    // For each number replaced: its place among all numbers of the text (0 for the first, in
    // the order the parser meets them) and whether it was negative.
    std::map<std::size_t, bool> negative_by_place;
};

// Nothing when the text holds no such number (the usual case). Looks only at number tokens
// outside strings, as JSON spells them; text that is not JSON stays not JSON.
std::optional<TamedNumbers> tame_big_numbers(std::string_view text);

}  // namespace velmora
