#include "support/zip_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace velmora::test {
namespace {

std::uint32_t crc32_of(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char b : bytes) {
        c ^= static_cast<unsigned char>(b);
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFU;
}

std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int k = width - 1; k >= 0; --k) {
        value =
            (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(k)));
    }
    return value;
}

}  // namespace

std::map<std::string, std::string> read_stored_zip(std::string_view bytes) {
    std::map<std::string, std::string> out;
    if (bytes.size() < 22) {
        ADD_FAILURE() << "too short for a zip";
        return out;
    }
    const std::size_t end = bytes.size() - 22;
    EXPECT_EQ(le(bytes, end, 4), 0x06054B50U) << "no end record (or a comment after it)";
    const std::uint32_t count = le(bytes, end + 10, 2);
    std::size_t at = le(bytes, end + 16, 4);
    EXPECT_EQ(at + le(bytes, end + 12, 4), end);
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(le(bytes, at, 4), 0x02014B50U);
        const std::uint32_t method = le(bytes, at + 10, 2);
        const std::uint32_t crc = le(bytes, at + 16, 4);
        const std::uint32_t size = le(bytes, at + 20, 4);
        EXPECT_EQ(le(bytes, at + 24, 4), size);
        const std::uint32_t name_length = le(bytes, at + 28, 2);
        const std::uint32_t extra = le(bytes, at + 30, 2);
        const std::uint32_t comment = le(bytes, at + 32, 2);
        const std::uint32_t local = le(bytes, at + 42, 4);
        const std::string name(bytes.substr(at + 46, name_length));
        EXPECT_EQ(method, 0u) << name;
        EXPECT_EQ(le(bytes, local, 4), 0x04034B50U) << name;
        EXPECT_EQ(le(bytes, local + 14, 4), crc) << name;
        const std::uint32_t local_name = le(bytes, local + 26, 2);
        const std::uint32_t local_extra = le(bytes, local + 28, 2);
        EXPECT_EQ(bytes.substr(local + 30, local_name), name);
        const std::string data(bytes.substr(local + 30 + local_name + local_extra, size));
        EXPECT_EQ(crc32_of(data), crc) << name;
        EXPECT_TRUE(out.emplace(name, data).second) << "twice: " << name;
        at += 46 + name_length + extra + comment;
    }
    return out;
}

}  // namespace velmora::test
