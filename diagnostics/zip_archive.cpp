#include "diagnostics/zip_archive.hpp"

#include "diagnostics/platform.hpp"

#include <array>
#include <limits>
#include <stdexcept>

namespace velmora {
namespace {

constexpr std::uint16_t VERSION_NEEDED = 20;
constexpr std::uint16_t FLAG_UTF8_NAMES = 1 << 11;

const std::array<std::uint32_t, 256>& crc_table() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

void put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

std::uint32_t checked_32(std::size_t value) {
    // Past 4 GiB zip needs its 64-bit form; a diagnostics bundle never comes near.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("the diagnostics archive would exceed 4 GiB");
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
    const auto& table = crc_table();
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

void ZipArchive::add(std::string name, std::string_view bytes,
                     std::chrono::system_clock::time_point when) {
    Entry entry;
    entry.crc = crc32(bytes);
    entry.size = checked_32(bytes.size());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
    const std::tm t = platform::local_calendar(static_cast<std::time_t>(seconds.count()));
    // DOS dates start in 1980.
    const int year = t.tm_year + 1900 < 1980 ? 1980 : t.tm_year + 1900;
    entry.dos_date =
        static_cast<std::uint16_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    entry.dos_time =
        static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    entry.offset = checked_32(_data.size());
    entry.name = std::move(name);

    put32(_data, 0x04034B50);
    put16(_data, VERSION_NEEDED);
    put16(_data, FLAG_UTF8_NAMES);
    put16(_data, 0);  // stored
    put16(_data, entry.dos_time);
    put16(_data, entry.dos_date);
    put32(_data, entry.crc);
    put32(_data, entry.size);
    put32(_data, entry.size);
    put16(_data, checked_32(entry.name.size()));
    put16(_data, 0);
    _data += entry.name;
    _data.append(bytes);
    _names.push_back(entry.name);
    _entries.push_back(std::move(entry));
}

std::string ZipArchive::bytes() const {
    std::string central;
    for (const Entry& e : _entries) {
        put32(central, 0x02014B50);
        put16(central, VERSION_NEEDED);  // made by: MS-DOS attributes, version 2.0
        put16(central, VERSION_NEEDED);
        put16(central, FLAG_UTF8_NAMES);
        put16(central, 0);
        put16(central, e.dos_time);
        put16(central, e.dos_date);
        put32(central, e.crc);
        put32(central, e.size);
        put32(central, e.size);
        put16(central, checked_32(e.name.size()));
        put16(central, 0);  // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, e.offset);
        central += e.name;
    }
    std::string out = _data;
    const std::uint32_t central_offset = checked_32(out.size());
    out += central;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, checked_32(_entries.size()));
    put16(out, checked_32(_entries.size()));
    put32(out, checked_32(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

}  // namespace velmora
