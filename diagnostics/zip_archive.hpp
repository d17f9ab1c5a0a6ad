#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// CRC-32 as zip and PNG use it (reflected, polynomial 0xEDB88320).
std::uint32_t crc32(std::string_view bytes);

// A zip archive built in memory, every entry stored as it is (no compression): small, and
// readable by every unzip tool. Names are UTF-8 and use "/" between folders.
class ZipArchive {
public:
    // Adds an entry dated `when` (local time, as zip keeps it, to two seconds).
    void add(std::string name, std::string_view bytes, std::chrono::system_clock::time_point when);

    // The archive's bytes: the entries, then the central directory.
    std::string bytes() const;

    const std::vector<std::string>& names() const { return _names; }

private:
    struct Entry {
        std::string name;
        std::uint32_t crc = 0;
        std::uint32_t size = 0;
        std::uint16_t dos_time = 0;
        std::uint16_t dos_date = 0;
        std::uint32_t offset = 0;
    };

    std::vector<Entry> _entries;
    std::vector<std::string> _names;
    std::string _data;  // the local headers and contents, in order
};

}  // namespace velmora
