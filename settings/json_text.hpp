#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

using Json = nlohmann::ordered_json;

// One-line pure-ASCII form used for the outbox file and every request body.
std::string to_compact_text(const Json& value);

// Indented form of the settings file: two spaces per level, CR LF, no final line end.
std::string to_settings_text(const Json& value);

// Parses UTF-8 JSON text. Nothing on any error, on a leading byte-order mark, on
// trailing garbage, or on nesting deeper than 512 levels. Never throws. Integers stay
// exact within 64 bits (signed or unsigned); a longer integer becomes the nearest double.
// A number beyond the double range (1e400) becomes the nearest double, an infinity; the
// compact and settings forms write an infinity back as 1e999 or -1e999.
std::optional<Json> parse_json(std::string_view text);

// Shortest round-trip text of a double: plain when the decimal exponent is -4..15
// (always with a digit after the point), else exponent form ("1e+16", "1.5e-07").
// Infinity gives "inf" or "-inf", NaN (which no parsed text holds) "nan".
std::string format_double(double value);

}  // namespace velmora
