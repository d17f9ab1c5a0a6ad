#include "settings/json_big_numbers.hpp"

#include <charconv>
#include <system_error>

namespace velmora {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Where the number that starts at `begin` ends, by the JSON grammar; `begin` when none starts
// there. `has_exponent` tells whether it has an exponent part.
std::size_t number_end(std::string_view text, std::size_t begin, bool& has_exponent) {
    std::size_t i = begin;
    has_exponent = false;
    if (i < text.size() && text[i] == '-') ++i;
    if (i >= text.size() || !is_digit(text[i])) return begin;
    if (text[i] == '0') {
        ++i;  // a leading zero stands alone
    } else {
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
        i += 2;
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && is_digit(text[j])) {
            while (j < text.size() && is_digit(text[j])) ++j;
            has_exponent = true;
            i = j;
        }
    }
    return i;
}

// Whether the number is too large for a double. Numbers too close to zero are not: they read
// as zero. Only a long number or one with an exponent can be either.
bool overflows(std::string_view number, bool has_exponent) {
    constexpr std::size_t SHORTEST_OUT_OF_RANGE = 309;  // digits of 1e308 plus one
    if (!has_exponent && number.size() < SHORTEST_OUT_OF_RANGE) return false;
    double value = 0.0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec != std::errc::result_out_of_range) return false;
    // Out of range one way or the other: tell by the magnitude's decimal exponent.
    std::size_t i = number.front() == '-' ? 1 : 0;
    long long magnitude = -1;  // decimal exponent of the first significant digit, before 'e'
    bool significant = false;
    long long integer_digits = 0;
    for (; i < number.size() && is_digit(number[i]); ++i) {
        if (number[i] != '0') significant = true;
        if (significant) ++integer_digits;
    }
    if (significant) {
        magnitude = integer_digits - 1;
    } else if (i < number.size() && number[i] == '.') {
        long long zeros = 0;
        for (++i; i < number.size() && number[i] == '0'; ++i) ++zeros;
        magnitude = -zeros - 1;
    }
    long long exponent = 0;
    const std::size_t e = number.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::size_t j = e + 1;
        const bool negative = number[j] == '-';
        if (number[j] == '+' || number[j] == '-') ++j;
        for (; j < number.size(); ++j) {
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[j] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

}  // namespace

std::optional<TamedNumbers> tame_big_numbers(std::string_view text) {
    std::optional<TamedNumbers> tamed;
    std::size_t copied = 0;  // text before this is in tamed->text already
    std::size_t place = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
            continue;
        }
        bool has_exponent = false;
        const std::size_t end = (c == '-' || is_digit(c)) ? number_end(text, i, has_exponent) : i;
        if (end == i) {
            ++i;
            continue;
        }
        const std::string_view number = text.substr(i, end - i);
        if (overflows(number, has_exponent)) {
            if (!tamed) tamed.emplace();
            const bool negative = c == '-';
            tamed->text.append(text.substr(copied, i - copied));
            // Same first and last character class as the number, so the tokens around it
            // read as they did.
            tamed->text.append(negative ? "-0" : "0");
            tamed->negative_by_place[place] = negative;
            copied = end;
        }
        ++place;
        i = end;
    }
    if (tamed) tamed->text.append(text.substr(copied));
    return tamed;
}

}  // namespace velmora
