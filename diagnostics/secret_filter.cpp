#include "diagnostics/secret_filter.hpp"

#include <array>
#include <cctype>

namespace velmora {
namespace {

constexpr std::string_view HIDDEN = "[hidden]";

// Names whose value is a credential wherever they appear as a key.
constexpr std::array<std::string_view, 9> SECRET_KEYS = {
    "access_token", "refresh_token", "id_token",      "oauth_token",  "client_secret",
    "password",     "token",         "authorization", "bearer_token",
};

bool is_word(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The word at `at` equals `word` without regard to case, with no word character around it.
bool word_at(std::string_view text, std::size_t at, std::string_view word) {
    if (at > 0 && is_word(text[at - 1])) return false;
    if (text.size() - at < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (lower(text[at + k]) != word[k]) return false;
    }
    const std::size_t end = at + word.size();
    return end == text.size() || !is_word(text[end]);
}

bool ends_value(char c, bool whole_line) {
    if (c == '"' || c == '\'' || c == '\n' || c == '\r' || c == ',' || c == ';') return true;
    if (whole_line) return false;
    return is_space(c) || c == '&' || c == '#' || c == '}' || c == ')' || c == ']' || c == '<' ||
           c == '>';
}

// Where the value after a key starts ("=", ":" with quotes and blanks around), or npos.
std::size_t value_start(std::string_view text, std::size_t at) {
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) ++at;
    while (at < text.size() && is_space(text[at])) ++at;
    if (at >= text.size() || (text[at] != '=' && text[at] != ':')) return std::string_view::npos;
    ++at;
    while (at < text.size() && is_space(text[at])) ++at;
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) ++at;
    return at;
}

std::size_t value_end(std::string_view text, std::size_t at, bool whole_line) {
    while (at < text.size() && !ends_value(text[at], whole_line)) ++at;
    return at;
}

}  // namespace

std::string hide_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t hide_from = std::string_view::npos;
        std::size_t hide_to = 0;
        for (const std::string_view key : SECRET_KEYS) {
            if (!word_at(text, i, key)) continue;
            const std::size_t start = value_start(text, i + key.size());
            if (start == std::string_view::npos) continue;
            // An authorisation's value is its scheme and its credentials together.
            const std::size_t end = value_end(text, start, key == "authorization");
            if (end > start) {
                hide_from = start;
                hide_to = end;
            }
            break;
        }
        if (hide_from == std::string_view::npos && word_at(text, i, "bearer")) {
            std::size_t start = i + 6;
            while (start < text.size() && is_space(text[start])) ++start;
            const std::size_t end = value_end(text, start, false);
            if (start > i + 6 && end > start) {
                hide_from = start;
                hide_to = end;
            }
        }
        if (hide_from == std::string_view::npos) {
            out += text[i++];
            continue;
        }
        out.append(text.substr(i, hide_from - i));
        out += HIDDEN;
        i = hide_to;
    }
    return out;
}

}  // namespace velmora
