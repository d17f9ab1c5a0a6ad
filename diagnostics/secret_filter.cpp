#include "diagnostics/secret_filter.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

namespace velmora {
namespace {

constexpr std::string_view HIDDEN = "[hidden]";

struct SecretKey {
    std::string_view name;
    // The value runs to the end of the line (or its closing quote): an authorisation is its
    // scheme and its credentials, a cookie header one or more "name=value;" pairs.
    bool whole_line;
};

// Names whose value is a credential wherever they appear as a key.
constexpr std::array<SecretKey, 15> SECRET_KEYS = {{
    {"access_token", false},
    {"refresh_token", false},
    {"id_token", false},
    {"oauth_token", false},
    {"bearer_token", false},
    {"api_token", false},
    {"api_key", false},
    {"x-api-key", false},
    {"client_secret", false},
    {"password", false},
    {"token", false},
    {"authorization", true},
    {"proxy-authorization", true},
    {"cookie", true},
    {"set-cookie", true},
}};

// Schemes whose next word is a credential even without a key before them.
constexpr std::array<std::string_view, 2> BARE_SCHEMES = {"bearer", "oauth"};

bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The character that a "%XX" escape at `at` stands for, or 0.
char percent_decoded(std::string_view text, std::size_t at) {
    if (at + 2 >= text.size() || text[at] != '%') return 0;
    const int high = hex_value(text[at + 1]);
    const int low = hex_value(text[at + 2]);
    if (high < 0 || low < 0) return 0;
    return static_cast<char>(high * 16 + low);
}

// A word may start at `at`: no word character before it, or a "%XX" escape (an encoded "&",
// "#" or "?").
bool word_starts(std::string_view text, std::size_t at) {
    return at == 0 || !is_word(text[at - 1]) || (at >= 3 && percent_decoded(text, at - 3) != 0);
}

// The word at `at` equals `word` without regard to case, with no word character after it.
bool word_at(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (lower(text[at + k]) != word[k]) return false;
    }
    const std::size_t end = at + word.size();
    return end == text.size() || !is_word(text[end]);
}

bool ends_value(char c, bool whole_line) {
    if (c == '"' || c == '\'' || c == '\n' || c == '\r') return true;
    if (whole_line) return false;
    return c == ',' || c == ';' || is_space(c) || c == '&' || c == '#' || c == '}' || c == ')' ||
           c == ']' || c == '<' || c == '>';
}

enum class Quote { none, plain, escaped };  // escaped: \" inside a JSON string

struct Value {
    std::size_t start = std::string_view::npos;
    Quote quote = Quote::none;
    char quote_char = 0;
    bool encoded = false;  // the key and its value sit URL-encoded in a query
};

// Skips a quote at `at`, plain, JSON-escaped (\") or URL-encoded (%22), if there is one.
std::size_t skip_quote(std::string_view text, std::size_t at, Value& value) {
    if (at >= text.size()) return at;
    if (text[at] == '"' || text[at] == '\'') {
        value.quote = Quote::plain;
        value.quote_char = text[at];
        return at + 1;
    }
    if (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\'')) {
        value.quote = Quote::escaped;
        return at + 2;
    }
    const char decoded = percent_decoded(text, at);
    if (decoded == '"' || decoded == '\'') {
        value.quote = Quote::none;  // the value ends at the encoded closing quote
        return at + 3;
    }
    return at;
}

// Where the value after a key starts ("=", ":", or their URL encodings, with quotes and blanks
// around); `start` stays npos when no value follows.
Value value_after(std::string_view text, std::size_t at) {
    Value value;
    at = skip_quote(text, at, value);
    value = Value{};
    while (at < text.size() && is_space(text[at])) ++at;
    if (at >= text.size()) return value;
    if (text[at] == '=' || text[at] == ':') {
        ++at;
    } else if (const char decoded = percent_decoded(text, at); decoded == '=' || decoded == ':') {
        value.encoded = true;
        at += 3;
    } else {
        return value;
    }
    while (at < text.size() && is_space(text[at])) ++at;
    value.start = skip_quote(text, at, value);
    return value;
}

std::size_t value_end(std::string_view text, const Value& value, bool whole_line) {
    std::size_t at = value.start;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\n' || c == '\r') break;
        if (value.quote == Quote::plain) {
            // A quoted value may hold blanks and escaped quotes; only its own quote ends it.
            if (c == value.quote_char) break;
            at += c == '\\' ? 2 : 1;
            continue;
        }
        if (value.quote == Quote::escaped && c == '\\') break;
        if (ends_value(c, whole_line)) break;
        if (value.encoded && c == '%') {
            const char decoded = percent_decoded(text, at);
            if (decoded != 0 && ends_value(decoded, whole_line)) break;
        }
        ++at;
    }
    return std::min(at, text.size());
}

// The password of "scheme://user:password@host" when `at` is at the "://".
std::pair<std::size_t, std::size_t> address_password(std::string_view text, std::size_t at) {
    constexpr std::pair<std::size_t, std::size_t> none{std::string_view::npos, 0};
    if (text.compare(at, 3, "://") != 0) return none;
    const std::size_t authority = at + 3;
    std::size_t end = authority;
    while (end < text.size()) {
        const char c = text[end];
        if (c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' || c == '\'' || c == '<' ||
            c == '>' || c == '\n' || c == '\r' || is_space(c)) {
            break;
        }
        ++end;
    }
    const std::size_t at_sign = text.substr(authority, end - authority).rfind('@');
    if (at_sign == std::string_view::npos) return none;
    const std::size_t colon = text.substr(authority, at_sign).find(':');
    if (colon == std::string_view::npos || colon + 1 == at_sign) return none;
    return {authority + colon + 1, authority + at_sign};
}

}  // namespace

std::string hide_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t hide_from = std::string_view::npos;
        std::size_t hide_to = 0;
        const bool word = is_word(text[i]) && word_starts(text, i);
        for (const SecretKey& key : SECRET_KEYS) {
            if (!word) break;
            if (!word_at(text, i, key.name)) continue;
            const Value value = value_after(text, i + key.name.size());
            if (value.start == std::string_view::npos) continue;
            const std::size_t end = value_end(text, value, key.whole_line);
            if (end > value.start) {
                hide_from = value.start;
                hide_to = end;
            }
            break;
        }
        for (const std::string_view scheme : BARE_SCHEMES) {
            if (!word || hide_from != std::string_view::npos || !word_at(text, i, scheme)) continue;
            std::size_t start = i + scheme.size();
            while (start < text.size() && is_space(text[start])) ++start;
            Value value;
            value.start = start;
            const std::size_t end = value_end(text, value, false);
            if (start > i + scheme.size() && end > start) {
                hide_from = start;
                hide_to = end;
            }
        }
        if (hide_from == std::string_view::npos && text[i] == ':') {
            std::tie(hide_from, hide_to) = address_password(text, i);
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
