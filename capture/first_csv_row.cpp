#include "capture/first_csv_row.hpp"

#include "capture/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora {

namespace {

using Byte = unsigned char;

constexpr std::size_t MAX_FIELD_CHARS = 131072;

inline Byte byte_at(std::string_view s, std::size_t pos) {
    return static_cast<Byte>(s[pos]);
}

// Byte length of the white-space character starting at `pos`, or 0. The set is the game
// files' own, not the C library's: U+FEFF and U+200B are not white space.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
    const Byte b0 = byte_at(s, pos);
    if (b0 < 0x80) return (b0 >= 0x09 && b0 <= 0x0D) || (b0 >= 0x1C && b0 <= 0x20) ? 1 : 0;
    const std::size_t left = s.size() - pos;
    if (b0 == 0xC2) {
        if (left < 2) return 0;
        const Byte b1 = byte_at(s, pos + 1);
        return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;  // U+0085, U+00A0
    }
    if (left < 3) return 0;
    const Byte b1 = byte_at(s, pos + 1);
    const Byte b2 = byte_at(s, pos + 2);
    bool white = false;
    if (b0 == 0xE1) {
        white = b1 == 0x9A && b2 == 0x80;  // U+1680
    } else if (b0 == 0xE2 && b1 == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        white = (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
    } else if (b0 == 0xE2 && b1 == 0x81) {
        white = b2 == 0x9F;  // U+205F
    } else if (b0 == 0xE3) {
        white = b1 == 0x80 && b2 == 0x80;  // U+3000
    }
    return white ? 3 : 0;
}

// Byte length of the white-space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    if (end == 0) return 0;
    const Byte last = byte_at(s, end - 1);
    if (last < 0x80) return white_space_at(s, end - 1);
    if (end >= 2 && byte_at(s, end - 2) == 0xC2) return white_space_at(s, end - 2);
    if (end >= 3) return white_space_at(s, end - 3) == 3 ? 3 : 0;
    return 0;
}

// Byte length of a line end as the separator choice counts them, or 0. CR LF needs no
// case of its own there: the empty line between CR and LF is skipped like any blank one.
std::size_t line_end_at(std::string_view s, std::size_t pos) {
    const Byte b0 = byte_at(s, pos);
    if (b0 == '\n' || b0 == '\r' || b0 == 0x0B || b0 == 0x0C || (b0 >= 0x1C && b0 <= 0x1E)) {
        return 1;
    }
    const std::size_t left = s.size() - pos;
    if (b0 == 0xC2 && left >= 2 && byte_at(s, pos + 1) == 0x85) return 2;
    if (b0 == 0xE2 && left >= 3 && byte_at(s, pos + 1) == 0x80 &&
        (byte_at(s, pos + 2) == 0xA8 || byte_at(s, pos + 2) == 0xA9)) {
        return 3;
    }
    return 0;
}

// Tab when the first line holding anything but white space has a tab, else comma.
char choose_separator(std::string_view s) {
    bool tab = false;
    bool content = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (const std::size_t end = line_end_at(s, pos)) {
            if (content) break;
            tab = false;
            pos += end;
        } else if (s[pos] == '\t') {
            tab = true;
            ++pos;
        } else if (const std::size_t white = white_space_at(s, pos)) {
            pos += white;
        } else {
            content = true;
            ++pos;  // a continuation byte never starts a line end or white space
        }
    }
    return content && tab ? '\t' : ',';
}

std::string_view trim_view(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t white = white_space_at(s, begin);
        if (white == 0) break;
        begin += white;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t white = white_space_before(s, end);
        if (white == 0 || end - white < begin) break;
        end -= white;
    }
    return s.substr(begin, end - begin);
}

// U+FEFF and U+FFFD, in any number and mix, at the start.
std::string_view drop_leading_marks(std::string_view s) {
    while (s.size() >= 3 && s[0] == '\xEF' &&
           ((s[1] == '\xBB' && s[2] == '\xBF') || (s[1] == '\xBF' && s[2] == '\xBD'))) {
        s.remove_prefix(3);
    }
    return s;
}

// Reads one row at `pos` in the game's CSV dialect. False when the text cannot be read.
bool read_row(std::string_view t, std::size_t& pos, char separator,
              std::vector<std::string>& fields) {
    const std::size_t n = t.size();
    fields.clear();
    for (;;) {
        std::string value;
        std::size_t chars = 0;
        auto add = [&](char c) {
            if ((static_cast<Byte>(c) & 0xC0) != 0x80 && ++chars > MAX_FIELD_CHARS) return false;
            value += c;
            return true;
        };
        if (pos < n && t[pos] == '"') {
            ++pos;
            for (;;) {
                if (pos == n) {  // still open: the field and the row end with the text
                    fields.push_back(std::move(value));
                    return true;
                }
                const char c = t[pos];
                if (c == '"') {
                    if (pos + 1 < n && t[pos + 1] == '"') {
                        if (!add('"')) return false;
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                if (!add(c)) return false;
                ++pos;
            }
        }
        // Unquoted text, or what follows a closing quote up to the field's end.
        for (;;) {
            if (pos == n) {
                fields.push_back(std::move(value));
                return true;
            }
            const char c = t[pos];
            if (c == separator) {
                fields.push_back(std::move(value));
                ++pos;
                break;
            }
            if (c == '\n') {
                fields.push_back(std::move(value));
                ++pos;
                return true;
            }
            if (c == '\r') {
                if (pos + 1 < n && t[pos + 1] == '\n') {
                    fields.push_back(std::move(value));
                    pos += 2;
                    return true;
                }
                return false;
            }
            if (!add(c)) return false;
            ++pos;
        }
    }
}

struct Decoded {
    std::uint32_t cp;
    std::size_t length;
    bool ok;
};

Decoded decode_at(std::string_view s, std::size_t pos) {
    const Byte b0 = byte_at(s, pos);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t trail;
    std::uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        trail = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        trail = 2;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        trail = 3;
        cp = b0 & 0x07;
    } else {
        return {0, 1, false};
    }
    if (s.size() - pos <= trail) return {0, 1, false};
    for (std::size_t k = 1; k <= trail; ++k) {
        const Byte b = byte_at(s, pos + k);
        if ((b & 0xC0) != 0x80) return {0, 1, false};
        cp = cp << 6 | (b & 0x3F);
    }
    const bool overlong = (trail == 2 && cp < 0x800) || (trail == 3 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {0, 1, false};
    return {cp, trail + 1, true};
}

inline bool in(std::uint32_t cp, std::uint32_t low, std::uint32_t high) {
    return cp >= low && cp <= high;
}

// Upper and lower case side by side, the capital on the even code point.
inline bool even_capital(std::uint32_t cp, std::uint32_t low, std::uint32_t high) {
    return in(cp, low, high) && (cp - low) % 2 == 0;
}

// Simple lower-case mapping of the scripts that column names plausibly use: Latin,
// Greek, Cyrillic, Armenian, Georgian, full-width Latin. Anything else stays as it is.
std::uint32_t lower_code_point(std::uint32_t cp) {
    if (cp < 0x80) return in(cp, 'A', 'Z') ? cp + 32 : cp;
    if (cp < 0x100) return in(cp, 0xC0, 0xDE) && cp != 0xD7 ? cp + 32 : cp;
    // Latin Extended-A
    if (even_capital(cp, 0x100, 0x12F) || even_capital(cp, 0x132, 0x137) ||
        even_capital(cp, 0x14A, 0x177)) {
        return cp + 1;
    }
    if (in(cp, 0x139, 0x148) || in(cp, 0x179, 0x17E)) return cp % 2 == 1 ? cp + 1 : cp;
    if (cp == 0x178) return 0xFF;
    // Latin Extended-B, the regular stretches and the letter-pair digraphs
    if (cp == 0x1C4 || cp == 0x1C7 || cp == 0x1CA || cp == 0x1F1) return cp + 2;
    if (cp == 0x1C5 || cp == 0x1C8 || cp == 0x1CB || cp == 0x1F2 || cp == 0x1F4) return cp + 1;
    if (in(cp, 0x1CD, 0x1DC)) return cp % 2 == 1 ? cp + 1 : cp;
    if (even_capital(cp, 0x1DE, 0x1EF) || even_capital(cp, 0x1F8, 0x21F) ||
        even_capital(cp, 0x222, 0x233) || even_capital(cp, 0x246, 0x24F)) {
        return cp + 1;
    }
    // Greek
    if (even_capital(cp, 0x370, 0x373) || cp == 0x376) return cp + 1;
    if (cp == 0x37F) return 0x3F3;
    if (cp == 0x386) return 0x3AC;
    if (in(cp, 0x388, 0x38A)) return cp + 37;
    if (cp == 0x38C) return 0x3CC;
    if (in(cp, 0x38E, 0x38F)) return cp + 63;
    if (in(cp, 0x391, 0x3A1) || in(cp, 0x3A3, 0x3AB)) return cp + 32;
    if (cp == 0x3CF) return 0x3D7;
    if (even_capital(cp, 0x3D8, 0x3EF)) return cp + 1;
    if (cp == 0x3F4) return 0x3B8;
    if (cp == 0x3F7 || cp == 0x3FA) return cp + 1;
    if (cp == 0x3F9) return 0x3F2;
    if (in(cp, 0x3FD, 0x3FF)) return cp - 130;
    // Cyrillic
    if (in(cp, 0x400, 0x40F)) return cp + 80;
    if (in(cp, 0x410, 0x42F)) return cp + 32;
    if (even_capital(cp, 0x460, 0x481) || even_capital(cp, 0x48A, 0x4BF)) return cp + 1;
    if (cp == 0x4C0) return 0x4CF;
    if (in(cp, 0x4C1, 0x4CE)) return cp % 2 == 1 ? cp + 1 : cp;
    if (even_capital(cp, 0x4D0, 0x52F)) return cp + 1;
    // Armenian, Georgian
    if (in(cp, 0x531, 0x556)) return cp + 48;
    if (in(cp, 0x10A0, 0x10C5) || cp == 0x10C7 || cp == 0x10CD) return cp + 7264;
    // Latin Extended Additional, Greek capitals with marks
    if (even_capital(cp, 0x1E00, 0x1E95) || even_capital(cp, 0x1EA0, 0x1EFF)) return cp + 1;
    if (cp == 0x1E9E) return 0xDF;
    // Letter-like symbols, Roman numerals, circled letters, Glagolitic, full-width Latin
    if (cp == 0x2126) return 0x3C9;
    if (cp == 0x212A) return 'k';
    if (cp == 0x212B) return 0xE5;
    if (in(cp, 0x2160, 0x216F)) return cp + 16;
    if (in(cp, 0x24B6, 0x24CF)) return cp + 26;
    if (in(cp, 0x2C00, 0x2C2F)) return cp + 48;
    if (in(cp, 0xFF21, 0xFF3A)) return cp + 32;
    return cp;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    return std::string(trim_view(text));
}

std::string lower_case_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decode_at(text, pos);
        if (!d.ok) {
            out += text[pos];  // a stray byte stays as it is
        } else if (d.cp == 0x130) {
            out += "i\xCC\x87";  // capital I with dot: i and a combining dot above
        } else {
            append_utf8(out, lower_code_point(d.cp));
        }
        pos += d.length;
    }
    return out;
}

CsvRecord first_csv_row(std::string_view text) {
    try {
        std::string without_nul;
        if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
            without_nul.resize(text.size());
            char* out = without_nul.data();
            for (const char c : text) {  // no branch: UTF-16 read as UTF-8 is half NULs
                *out = c;
                out += c != '\0';
            }
            without_nul.resize(static_cast<std::size_t>(out - without_nul.data()));
            text = without_nul;
        }
        text = drop_leading_marks(text);
        const char separator = choose_separator(text);
        text = trim_view(text);

        std::size_t pos = 0;
        std::vector<std::string> header;
        if (!read_row(text, pos, separator, header)) return {};
        while (pos < text.size()) {  // empty lines before the first data row
            if (text[pos] == '\n') {
                ++pos;
            } else if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
                pos += 2;
            } else {
                break;
            }
        }
        if (pos >= text.size()) return {};
        std::vector<std::string> data;
        if (!read_row(text, pos, separator, data)) return {};

        CsvRecord record;
        for (std::size_t i = 0; i < header.size(); ++i) {
            std::string value = i < data.size() ? trim_white_space(data[i]) : std::string();
            record[lower_case_text(trim_view(header[i]))] = std::move(value);
        }
        return record;
    } catch (...) {  // only allocation can fail here; an unreadable text has no record
        return {};
    }
}

std::string record_value(const CsvRecord& record, const std::string& name) {
    const auto found = record.find(name);
    return found == record.end() ? std::string() : found->second;
}

}  // namespace velmora
