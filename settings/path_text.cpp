#include "settings/path_text.hpp"

namespace velmora {
namespace {

using Char = std::filesystem::path::value_type;
constexpr Char kSeparator = std::filesystem::path::preferred_separator;
constexpr bool kWindowsPaths = kSeparator == Char('\\');

bool is_separator(Char c) {
    return c == kSeparator || c == Char('/');
}

char32_t lower_letter(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 32;
    if (c < 0xC0) return c;
    if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
    // Latin Extended-A: mostly pairs, capital first.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
        return (c % 2 == 0) ? c + 1 : c;
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        return (c % 2 == 1) ? c + 1 : c;
    }
    if (c == 0x178) return 0xFF;
    // Greek.
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    // Cyrillic.
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // Only code points below U+0800 are ever changed, so three bytes suffice here.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::filesystem::path native_form(const std::filesystem::path& path) {
    const auto& text = path.native();
    std::filesystem::path::string_type out;
    out.reserve(text.size());
    std::size_t i = 0;
    if constexpr (kWindowsPaths) {
        if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
            out.append(2, kSeparator);
            i = 2;
        }
    }
    for (; i < text.size(); ++i) {
        const Char c = text[i];
        if (!is_separator(c)) {
            out += c;
        } else if (out.empty() || out.back() != kSeparator) {
            out += kSeparator;
        }
    }
    const std::size_t root = std::filesystem::path(out).root_path().native().size();
    while (out.size() > root && out.size() > 1 && out.back() == kSeparator) out.pop_back();
    return std::filesystem::path(std::move(out));
}

std::string lower_case(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lower_letter(lead));
            ++i;
            continue;
        }
        // Only two-byte sequences hold letters that change; copy everything else as it is.
        if ((lead & 0xE0) == 0xC0 && i + 1 < utf8.size() &&
            (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
            const char32_t c =
                (char32_t(lead & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
            if (c >= 0x80) {
                append_utf8(out, lower_letter(c));
                i += 2;
                continue;
            }
        }
        out += utf8[i];
        ++i;
    }
    return out;
}

std::string lower_case_text(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return lower_case(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace velmora
