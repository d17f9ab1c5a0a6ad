#include "capture/result_file.hpp"

#include "capture/utf8.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace velmora {

namespace {

using Byte = unsigned char;

constexpr std::uint32_t REPLACEMENT = 0xFFFD;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// Assembled byte by byte so the result does not depend on the host's byte order;
// compilers turn this into one load.
inline std::uint64_t load_le64(const Byte* p) {
    return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
           std::uint64_t{p[3]} << 24 | std::uint64_t{p[4]} << 32 | std::uint64_t{p[5]} << 40 |
           std::uint64_t{p[6]} << 48 | std::uint64_t{p[7]} << 56;
}

// Every decoder runs twice with the same code: once counting the exact output size, once
// writing into a buffer of that size. A large file then costs its bytes plus its text.
struct CountSink {
    std::size_t size = 0;
    std::size_t replaced = 0;
    void bytes(const Byte*, std::size_t n) { size += n; }
    void byte(Byte) { ++size; }
    void code_point(std::uint32_t cp) { size += utf8_length(cp); }
    void replacement() {
        size += 3;
        ++replaced;
    }
};

struct WriteSink {
    char* out;
    void bytes(const Byte* p, std::size_t n) {
        std::memcpy(out, p, n);
        out += n;
    }
    void byte(Byte b) { *out++ = static_cast<char>(b); }
    void code_point(std::uint32_t cp) { out = put_utf8(out, cp); }
    void replacement() { out = put_utf8(out, REPLACEMENT); }
};

template <typename Decode>
std::string write_decoded(const CountSink& counter, Decode decode) {
    std::string text(counter.size, '\0');
    WriteSink writer{text.data()};
    decode(writer);
    return text;
}

// One step of UTF-8 decoding. When the bytes at `p` do not form a well-formed sequence,
// `length` is that of the maximal ill-formed subpart (at least 1), per the Unicode
// Standard's recommended practice.
struct Utf8Step {
    std::size_t length;
    bool ok;
};

inline Utf8Step utf8_step(const Byte* p, const Byte* end) {
    const Byte lead = p[0];
    if (lead < 0x80) return {1, true};
    std::size_t trail;
    Byte low = 0x80;
    Byte high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t i = 1;
    for (std::size_t k = 0; k < trail; ++k, ++i) {
        if (p + i == end || p[i] < low || p[i] > high) return {i, false};
        low = 0x80;
        high = 0xBF;
    }
    return {i, true};
}

bool is_valid_utf8(const Byte* p, const Byte* end) {
    while (p < end) {
        if (end - p >= 8 && (load_le64(p) & HIGH_BITS) == 0) {
            p += 8;
            continue;
        }
        const Utf8Step step = utf8_step(p, end);
        if (!step.ok) return false;
        p += step.length;
    }
    return true;
}

// Copies well-formed runs as they are and writes one U+FFFD per maximal ill-formed subpart.
template <typename Sink>
void decode_utf8_replacing(const Byte* p, const Byte* end, Sink& sink) {
    while (p < end) {
        const Byte* run = p;
        while (p < end) {
            if (end - p >= 8 && (load_le64(p) & HIGH_BITS) == 0) {
                p += 8;
                continue;
            }
            const Utf8Step step = utf8_step(p, end);
            if (!step.ok) break;
            p += step.length;
        }
        if (p > run) sink.bytes(run, static_cast<std::size_t>(p - run));
        if (p < end) {
            p += utf8_step(p, end).length;
            sink.replacement();
        }
    }
}

// Every byte from 0x80 up becomes two bytes of UTF-8; the rest stays as it is.
std::string decode_latin1(const Byte* begin, const Byte* end) {
    std::size_t size = static_cast<std::size_t>(end - begin);
    const Byte* p = begin;
    for (; end - p >= 8; p += 8) {
        size += static_cast<std::size_t>(std::popcount(load_le64(p) & HIGH_BITS));
    }
    for (; p < end; ++p) size += *p >> 7;

    std::string text(size, '\0');
    char* out = text.data();
    p = begin;
    for (; end - p >= 8; p += 8) {
        if ((load_le64(p) & HIGH_BITS) == 0) {
            std::memcpy(out, p, 8);
            out += 8;
            continue;
        }
        for (int k = 0; k < 8; ++k) out = put_utf8(out, p[k]);
    }
    for (; p < end; ++p) out = put_utf8(out, *p);
    return text;
}

template <bool BigEndian, typename Sink>
void decode_utf16(const Byte* p, const Byte* end, Sink& sink) {
    // Units are 4 at a time when all are ASCII: their high bytes zero, low bytes below 0x80.
    constexpr std::uint64_t NOT_ASCII = BigEndian ? 0x80FF80FF80FF80FFULL : 0xFF80FF80FF80FF80ULL;
    constexpr int LOW = BigEndian ? 1 : 0;
    auto unit_at = [](const Byte* q) -> std::uint32_t {
        return BigEndian ? (std::uint32_t{q[0]} << 8 | q[1]) : (std::uint32_t{q[1]} << 8 | q[0]);
    };
    while (end - p >= 2) {
        if (end - p >= 8 && (load_le64(p) & NOT_ASCII) == 0) {
            sink.byte(p[LOW]);
            sink.byte(p[LOW + 2]);
            sink.byte(p[LOW + 4]);
            sink.byte(p[LOW + 6]);
            p += 8;
            continue;
        }
        const std::uint32_t unit = unit_at(p);
        p += 2;
        if (unit < 0xD800 || unit > 0xDFFF) {
            sink.code_point(unit);
        } else if (unit <= 0xDBFF && end - p >= 2) {
            const std::uint32_t next = unit_at(p);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                sink.code_point(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                p += 2;
            } else {
                sink.replacement();  // the next unit is decoded on its own
            }
        } else {
            sink.replacement();
        }
    }
    if (p < end) sink.replacement();  // a last odd byte
}

enum class Mark { none, utf16_le, utf16_be, utf8 };

Mark mark_of(std::string_view bytes) {
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return Mark::utf16_le;
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') return Mark::utf16_be;
    if (bytes.size() >= 3 && bytes[0] == '\xEF' && bytes[1] == '\xBB' && bytes[2] == '\xBF') {
        return Mark::utf8;
    }
    return Mark::none;
}

const Byte* begin_of(std::string_view s) {
    return reinterpret_cast<const Byte*>(s.data());
}
const Byte* end_of(std::string_view s) {
    return begin_of(s) + s.size();
}

template <typename Decode>
std::string decode_counted(Decode decode) {
    CountSink counter;
    decode(counter);
    return write_decoded(counter, decode);
}

// `owned`, when given, holds `bytes`; text that needs no change is then handed over
// instead of copied, so a large well-formed file is never held twice.
std::string decode(std::string_view bytes, std::string* owned) {
    auto keep = [&](std::size_t mark_length) {
        if (owned == nullptr) return std::string(bytes.substr(mark_length));
        owned->erase(0, mark_length);
        return std::move(*owned);
    };
    switch (mark_of(bytes)) {
        case Mark::utf16_le: {
            const std::string_view body = bytes.substr(2);
            return decode_counted(
                [&](auto& sink) { decode_utf16<false>(begin_of(body), end_of(body), sink); });
        }
        case Mark::utf16_be: {
            const std::string_view body = bytes.substr(2);
            return decode_counted(
                [&](auto& sink) { decode_utf16<true>(begin_of(body), end_of(body), sink); });
        }
        case Mark::utf8: {
            const std::string_view body = bytes.substr(3);
            auto run = [&](auto& sink) {
                decode_utf8_replacing(begin_of(body), end_of(body), sink);
            };
            CountSink counter;
            run(counter);
            if (counter.replaced == 0) return keep(3);
            return write_decoded(counter, run);
        }
        case Mark::none:
            break;
    }
    if (is_valid_utf8(begin_of(bytes), end_of(bytes))) return keep(0);
    return decode_latin1(begin_of(bytes), end_of(bytes));
}

}  // namespace

std::string decode_result_bytes(std::string_view bytes) {
    return decode(bytes, nullptr);
}

std::string decode_result_bytes(std::string&& bytes) {
    return decode(bytes, &bytes);
}

std::optional<FileError> read_result_file(const std::filesystem::path& path, std::string& text) {
    try {
        std::string bytes;
        if (auto error = read_file(path, bytes)) return error;
        text = decode_result_bytes(std::move(bytes));
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return FileError{false, "Not enough memory to read the file"};
    }
}

}  // namespace velmora
