#include "settings/json_text.hpp"

#include "settings/json_big_numbers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace velmora {

namespace {

// Deeper texts are refused: every Json copy, comparison and write recurses once per level.
constexpr int MAX_DEPTH = 512;

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// True for bytes that go into a JSON string as they are.
constexpr std::array<bool, 256> make_plain_table() {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x7F; ++c) table[c] = true;
    table['"'] = false;
    table['\\'] = false;
    return table;
}
constexpr std::array<bool, 256> PLAIN = make_plain_table();

void append_u_escape(std::string& out, std::uint32_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    const char text[6] = {'\\',
                          'u',
                          HEX[(unit >> 12) & 0xF],
                          HEX[(unit >> 8) & 0xF],
                          HEX[(unit >> 4) & 0xF],
                          HEX[unit & 0xF]};
    out.append(text, 6);
}

void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp > 0xFFFF) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
        append_u_escape(out, cp);
    }
}

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes one well-formed UTF-8 sequence at s[i] (lead byte >= 0x80). Returns its length,
// or 0 when the bytes are not well-formed UTF-8 (overlong, surrogate, out of range, cut).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto at = [&](std::size_t k) -> unsigned char {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    };
    const unsigned char lead = at(0);
    const unsigned char b1 = at(1);
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (!is_continuation(b1)) return 0;
        cp = ((lead & 0x1Fu) << 6) | (b1 & 0x3Fu);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
        const unsigned char b2 = at(2);
        if (b1 < lo || b1 > hi || !is_continuation(b2)) return 0;
        cp = ((lead & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
        const unsigned char b2 = at(2);
        const unsigned char b3 = at(3);
        if (b1 < lo || b1 > hi || !is_continuation(b2) || !is_continuation(b3)) return 0;
        cp = ((lead & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((b2 & 0x3Fu) << 6) | (b3 & 0x3Fu);
        return 4;
    }
    return 0;
}

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// Whether any of the eight bytes needs an escape: below 0x20, '"', '\\' or from 0x7F up.
bool word_needs_escape(std::uint64_t w) {
    const auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
    const std::uint64_t below_space = (w - ONES * 0x20) & ~w & HIGHS;
    const std::uint64_t high_or_delete = (((w & ~HIGHS) + ONES) | w) & HIGHS;
    return (below_space | high_or_delete | has_zero(w ^ (ONES * '"')) |
            has_zero(w ^ (ONES * '\\'))) != 0;
}

// End of the run of bytes from `i` on that go out unchanged; eight at a time.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (word_needs_escape(w)) break;
        i += 8;
    }
    while (i < n && PLAIN[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const std::size_t run = plain_run_end(s, i);
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out.append("\\\"", 2);
                break;
            case '\\':
                out.append("\\\\", 2);
                break;
            case '\b':
                out.append("\\b", 2);
                break;
            case '\f':
                out.append("\\f", 2);
                break;
            case '\n':
                out.append("\\n", 2);
                break;
            case '\r':
                out.append("\\r", 2);
                break;
            case '\t':
                out.append("\\t", 2);
                break;
            default:
                if (c < 0x80) {
                    append_u_escape(out, c);
                } else {
                    std::uint32_t cp = 0;
                    const std::size_t len = decode_utf8(s, i, cp);
                    if (len == 0) {
                        // Text that is not UTF-8 still gives valid JSON rather than a failure.
                        append_u_escape(out, 0xFFFD);
                    } else {
                        append_code_point(out, cp);
                        i += len;
                        continue;
                    }
                }
        }
        ++i;
    }
    out.push_back('"');
}

template <typename Int>
void append_integer(std::string& out, Int value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_number(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            append_integer(out, value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            append_integer(out, value.get<std::uint64_t>());
            break;
        default: {
            const double number = value.get<double>();
            if (std::isinf(number)) {
                // Beyond any double, so it reads back as the same infinity.
                out += number < 0 ? "-1e999" : "1e999";
            } else if (std::isnan(number)) {
                out += "null";
            } else {
                out += format_double(number);
            }
        }
    }
}

// Room for the text of a value without growing, in the common case of few escapes.
std::size_t estimate_size(const Json& value, int depth, bool indented) {
    const std::size_t indent = indented ? 2 * static_cast<std::size_t>(depth + 1) + 2 : 0;
    switch (value.type()) {
        case Json::value_t::string:
            return value.get_ref<const Json::string_t&>().size() + 2;
        case Json::value_t::array: {
            std::size_t total = 2 + indent;
            for (const auto& element : value) {
                total += 2 + indent + estimate_size(element, depth + 1, indented);
            }
            return total;
        }
        case Json::value_t::object: {
            std::size_t total = 2 + indent;
            for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
                total += key.size() + 6 + indent + estimate_size(element, depth + 1, indented);
            }
            return total;
        }
        default:
            return 24;
    }
}

class Writer {
public:
    explicit Writer(bool indented) : _indented(indented) {}

    std::string write(const Json& value) {
        _out.reserve(estimate_size(value, 0, _indented) + 64);
        append_value(value, 0);
        return std::move(_out);
    }

private:
    void new_line(int depth) {
        _out.append("\r\n", 2);
        _out.append(2 * static_cast<std::size_t>(depth), ' ');
    }

    // Before the element at `index` of a container at `depth`.
    void separator(std::size_t index, int depth) {
        if (_indented) {
            if (index > 0) _out.push_back(',');
            new_line(depth + 1);
        } else if (index > 0) {
            _out.append(", ", 2);
        }
    }

    void append_value(const Json& value, int depth) {
        switch (value.type()) {
            case Json::value_t::object: {
                const auto& members = value.get_ref<const Json::object_t&>();
                _out.push_back('{');
                std::size_t index = 0;
                for (const auto& [key, element] : members) {
                    separator(index++, depth);
                    append_string(_out, key);
                    _out.append(": ", 2);
                    append_value(element, depth + 1);
                }
                if (_indented && index > 0) new_line(depth);
                _out.push_back('}');
                break;
            }
            case Json::value_t::array: {
                _out.push_back('[');
                std::size_t index = 0;
                for (const auto& element : value) {
                    separator(index++, depth);
                    append_value(element, depth + 1);
                }
                if (_indented && index > 0) new_line(depth);
                _out.push_back(']');
                break;
            }
            case Json::value_t::string:
                append_string(_out, value.get_ref<const Json::string_t&>());
                break;
            case Json::value_t::boolean:
                _out += value.get<bool>() ? "true" : "false";
                break;
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
            case Json::value_t::number_float:
                append_number(_out, value);
                break;
            default:
                // null, and the binary and discarded values that JSON text never produces.
                _out += "null";
        }
    }

    bool _indented;
    std::string _out;
};

// Nesting depth of the brackets outside strings; stops counting once past `limit`.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::string to_compact_text(const Json& value) {
    return Writer(false).write(value);
}

std::string to_settings_text(const Json& value) {
    return Writer(true).write(value);
}

std::optional<Json> parse_json(std::string_view text) {
    // The parser would skip a byte-order mark silently; our files must not have one.
    if (text.substr(0, BOM.size()) == BOM) return std::nullopt;
    if (!nesting_within(text, MAX_DEPTH)) return std::nullopt;
    try {
        std::optional<TamedNumbers> tamed = tame_big_numbers(text);
        if (!tamed) {
            Json value = Json::parse(text.begin(), text.end(), nullptr, false);
            if (value.is_discarded()) return std::nullopt;
            return value;
        }
        // Each number that stood in for one beyond the double range becomes the nearest
        // double, an infinity.
        std::size_t place = 0;
        const auto restore = [&](int, Json::parse_event_t event, Json& parsed) {
            if (event != Json::parse_event_t::value || !parsed.is_number()) return true;
            const auto found = tamed->negative_by_place.find(place++);
            if (found != tamed->negative_by_place.end()) {
                const double infinity = std::numeric_limits<double>::infinity();
                parsed = found->second ? -infinity : infinity;
            }
            return true;
        };
        Json value = Json::parse(tamed->text, restore, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (...) {
        // Only resource exhaustion gets here; the text is treated as unreadable.
        return std::nullopt;
    }
}

std::string format_double(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form: "-d.ddde+XX".
    char sci[40];
    const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const std::string_view text(sci, static_cast<std::size_t>(result.ptr - sci));
    const std::size_t e_pos = text.find('e');
    std::string_view mantissa = text.substr(0, e_pos);
    const std::string_view exponent_text = text.substr(e_pos + 1);

    std::string out;
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    digits.reserve(mantissa.size());
    for (const char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);

    if (value == 0.0 || (exponent >= -4 && exponent <= 15)) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out.push_back('.');
                out.append(digits, int_len);
            }
        }
        return out;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    append_integer(out, magnitude);
    return out;
}

}  // namespace velmora
