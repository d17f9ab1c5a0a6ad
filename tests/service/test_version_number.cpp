#include "service/version_number.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(VersionNumber, OnlyAKnownLaterVersionIsNewer) {
    const struct {
        const char* offered;
        const char* running;
        bool newer;
    } rows[] = {
        // Equal, older, newer: as numbers, not as text.
        {"1.4.2.0", "1.4.2.0", false},
        {"1.4.1.9", "1.4.2.0", false},
        {"1.3.99.99", "1.4.2.0", false},
        {"1.4.2.1", "1.4.2.0", true},
        {"1.5.0.0", "1.4.2.0", true},
        {"0.5.10.0", "0.5.9.0", true},
        {"1.0.0.0", "0.65535.65535.65535", true},
        {"1.4.02.0", "1.4.2.0", false},
        // Different lengths: the missing numbers are zeros.
        {"1.4.2", "1.4.2.0", false},
        {"1.5", "1.4.2.0", true},
        {"1", "0.9.9.9", true},
        {"1.4.2.0", "1.4.2", false},
        {"1.4.2.1", "1.4.2", true},
        // Malformed on either side: never newer.
        {"", "1.4.2.0", false},
        {"1.5.0.0.1", "1.4.2.0", false},
        {"1.5.0.0.", "1.4.2.0", false},
        {".1.5.0", "1.4.2.0", false},
        {"1..5.0", "1.4.2.0", false},
        {"v1.5.0.0", "1.4.2.0", false},
        {"1.5.0.0-beta", "1.4.2.0", false},
        {" 1.5.0.0", "1.4.2.0", false},
        {"+2.0.0.0", "1.4.2.0", false},
        {"-2.0.0.0", "1.4.2.0", false},
        {"2.65536.0.0", "1.4.2.0", false},
        {"99999999999999999999.0.0.0", "1.4.2.0", false},
        {"1.5.0.0", "", false},
        {"1.5.0.0", "dev", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.offered) + " over " + row.running);
        EXPECT_EQ(is_newer_version(row.offered, row.running), row.newer);
    }
}

TEST(VersionNumber, NumbersAreReadInOrder) {
    EXPECT_EQ(parse_version("1.2.3.4"), (VersionNumber{1, 2, 3, 4}));
    EXPECT_EQ(parse_version("65535.0.7"), (VersionNumber{65535, 0, 7, 0}));
    EXPECT_EQ(parse_version("1.2.3.4.5"), std::nullopt);
}

}  // namespace
}  // namespace velmora
