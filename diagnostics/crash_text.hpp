#pragma once

// Text for crash reports, built in a fixed buffer: the handlers run where neither the heap nor
// the C library's formatting is safe.

#include <cstddef>
#include <type_traits>

namespace velmora::crash_text {

template <typename Char, std::size_t N>
class FixedText {
public:
    FixedText() { _text[0] = 0; }

    // What does not fit is cut off.
    FixedText& add(const Char* text) {
        while (*text != 0 && _length + 1 < N) _text[_length++] = *text++;
        _text[_length] = 0;
        return *this;
    }
    FixedText& add(const char* text) requires(!std::is_same_v<Char, char>) {
        while (*text != 0 && _length + 1 < N) _text[_length++] = static_cast<Char>(*text++);
        _text[_length] = 0;
        return *this;
    }
    // At least `width` digits.
    FixedText& add_number(unsigned long long value, int width = 1, unsigned base = 10) {
        Char digits[24];
        int count = 0;
        do {
            const unsigned digit = static_cast<unsigned>(value % base);
            digits[count++] = static_cast<Char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
            value /= base;
        } while (value != 0 && count < 23);
        while (count < width && count < 23) digits[count++] = '0';
        while (count > 0 && _length + 1 < N) _text[_length++] = digits[--count];
        _text[_length] = 0;
        return *this;
    }
    FixedText& add_hex(unsigned long long value, int width) {
        add("0x");
        return add_number(value, width, 16);
    }

    const Char* c_str() const { return _text; }
    std::size_t size() const { return _length; }

private:
    Char _text[N];
    std::size_t _length = 0;
};

// A note's name without its extension: the time in fixed-width digits, so that names sort as
// the crashes happened, then the process and, should that name be taken, a count.
template <typename Char, std::size_t N>
void add_report_stem(FixedText<Char, N>& out, unsigned long long seconds, unsigned milliseconds,
                     unsigned long long process, int attempt) {
    out.add("crash-").add_number(seconds, 12).add("-").add_number(milliseconds, 3).add("-");
    out.add_number(process);
    if (attempt > 0) out.add("-").add_number(static_cast<unsigned long long>(attempt));
}

}  // namespace velmora::crash_text
