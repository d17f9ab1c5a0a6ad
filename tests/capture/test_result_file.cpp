#include "capture/first_csv_row.hpp"
#include "capture/result_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

const std::string FFFD = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

// UTF-16 code units as bytes, with the byte-order mark in front.
std::string utf16(const std::vector<std::uint16_t>& units, bool big_endian) {
    std::string out = big_endian ? "\xFE\xFF"s : "\xFF\xFE"s;
    for (const std::uint16_t u : units) {
        const char high = static_cast<char>(u >> 8);
        const char low = static_cast<char>(u & 0xFF);
        out += big_endian ? high : low;
        out += big_endian ? low : high;
    }
    return out;
}

std::vector<std::uint16_t> units_of(std::u16string_view s) {
    return std::vector<std::uint16_t>(s.begin(), s.end());
}

std::string utf8_of(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string text;
};

// Both overloads must agree; the moving one is what read_result_file uses.
void expect_decodes(const DecodeCase& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_result_bytes(std::string_view(c.bytes)), c.text);
    EXPECT_EQ(decode_result_bytes(std::string(c.bytes)), c.text);
}

TEST(DecodeResultBytes, Utf16ByMark) {
    const std::u16string names = u"snapshotid,name\r\nab,Zoë Ωμέγα Дмитрий 日本 \U0001F600";
    const std::string expected = "snapshotid,name\r\nab,Zoë Ωμέγα Дмитрий 日本 \U0001F600";
    const DecodeCase cases[] = {
        {"little-endian, non-ASCII names", utf16(units_of(names), false), expected},
        {"big-endian, non-ASCII names", utf16(units_of(names), true), expected},
        {"mark alone", "\xFF\xFE"s, ""},
        {"lone high surrogate before ASCII", utf16({0xD800, 'A'}, false), FFFD + "A"},
        {"lone low surrogate", utf16({'A', 0xDC00, 'B'}, true), "A" + FFFD + "B"},
        {"high surrogate at the end", utf16({'A', 0xDBFF}, false), "A" + FFFD},
        {"two highs then a low", utf16({0xD800, 0xD800, 0xDC00}, false), FFFD + "\U00010000"},
        {"reversed pair", utf16({0xDC00, 0xD800}, true), FFFD + FFFD},
        {"last odd byte, little-endian",
         "\xFF\xFE"
         "A\0B"s,
         "A" + FFFD},
        {"last odd byte, big-endian", "\xFE\xFF\0A\0"s, "A" + FFFD},
        {"one odd byte only", "\xFF\xFE\x41"s, FFFD},
        {"NUL units kept", utf16({'a', 0, 'b'}, false), "a\0b"s},
    };
    for (const DecodeCase& c : cases) expect_decodes(c);
}

// Mixed runs of ASCII (which take the 4-units-at-a-time path) and other characters, at
// every alignment, against a plain per-character encoding.
TEST(DecodeResultBytes, Utf16AgreesWithPlainEncodingAtEveryAlignment) {
    std::mt19937 random(12345);
    const std::uint32_t others[] = {0x7F,   0x80,   0xE9,    0x7FF,   0x800,
                                    0xFFFF, 0xFEFF, 0x10000, 0x10FFFF};
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint16_t> units;
        std::string expected;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) {
            std::uint32_t cp =
                random() % 3 == 0 ? others[random() % std::size(others)] : 0x20 + random() % 0x5F;
            if (cp >= 0x10000) {
                units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            } else {
                units.push_back(static_cast<std::uint16_t>(cp));
            }
            expected += utf8_of(cp);
        }
        SCOPED_TRACE(expected);
        EXPECT_EQ(decode_result_bytes(utf16(units, false)), expected);
        EXPECT_EQ(decode_result_bytes(utf16(units, true)), expected);
    }
}

// The examples of the Unicode Standard's recommended practice, behind a UTF-8 mark.
TEST(DecodeResultBytes, Utf8MarkReplacesEachMaximalIllFormedSubpart) {
    const std::string bom = "\xEF\xBB\xBF";
    const DecodeCase cases[] = {
        {"valid text, mark dropped", bom + "snapshotid\nZoë", "snapshotid\nZoë"},
        {"second mark kept as a character", bom + bom + "a",
         "\xEF\xBB\xBF"
         "a"},
        {"mark alone", bom, ""},
        {"truncated sequences", bom + "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + repeat(FFFD, 3) + "b" + FFFD + "c" + repeat(FFFD, 2) + "d"},
        {"overlong and invalid leads", bom + "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41",
         repeat(FFFD, 8) + "A"},
        {"encoded surrogates", bom + "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", repeat(FFFD, 8) + "A"},
        {"above U+10FFFF", bom + "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
         repeat(FFFD, 5) + "A" + repeat(FFFD, 2) + "B"},
        {"truncated before other leads", bom + "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41",
         repeat(FFFD, 4) + "A"},
        {"truncated at the end", bom + "abcdefghij\xE2\x82", "abcdefghij" + FFFD},
        {"bad byte after a long ASCII run", bom + "0123456789abcdef\xFFxyz",
         "0123456789abcdef" + FFFD + "xyz"},
    };
    for (const DecodeCase& c : cases) expect_decodes(c);
}

TEST(DecodeResultBytes, NoMarkIsStrictUtf8ElseLatin1ForTheWholeFile) {
    const DecodeCase cases[] = {
        {"empty", "", ""},
        {"ASCII", "snapshotid,status\r\nabc,final\r\n", "snapshotid,status\r\nabc,final\r\n"},
        {"valid UTF-8 kept", "name\nZoë \U0001F600 \U0010FFFF", "name\nZoë \U0001F600 \U0010FFFF"},
        {"code page text", "snapshotid,name\nabc,Jos\xE9 M\xFCller",
         "snapshotid,name\nabc,José Müller"},
        {"valid sequences before the bad byte are re-read", "Zo\xC3\xAB;\xFF", "ZoÃ«;ÿ"},
        {"overlong two-byte", "a\xC0\x80", "aÀ\u0080"},
        {"overlong three-byte", "\xE0\x80\xAF", "à\u0080¯"},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", "ð\u008F¿¿"},
        {"encoded surrogate", "\xED\xA0\x80", "í\u00A0\u0080"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "ô\u0090\u0080\u0080"},
        {"lead byte F5", "\xF5\x80\x80\x80", "õ\u0080\u0080\u0080"},
        {"truncated at the end", "abc\xE2\x82", "abcâ\u0082"},
        {"UTF-16 mark split off", "\xFF", "ÿ"},
        {"UTF-16 without a mark keeps its NULs", "i\0d\0\n\0a\0"s, "i\0d\0\n\0a\0"s},
    };
    for (const DecodeCase& c : cases) expect_decodes(c);
}

TEST(DecodeResultBytes, ValidUtf8KeepsTheSameBuffer) {
    std::string plain(100000, 'a');
    plain += "Zoë";
    const char* buffer = plain.data();
    const std::string text = decode_result_bytes(std::move(plain));
    EXPECT_EQ(text.data(), buffer);
    EXPECT_EQ(text.size(), 100000u + 4u);

    std::string marked = "\xEF\xBB\xBF" + std::string(100000, 'b');
    const char* marked_buffer = marked.data();
    const std::string marked_text = decode_result_bytes(std::move(marked));
    EXPECT_EQ(marked_text.data(), marked_buffer);
    EXPECT_EQ(marked_text, std::string(100000, 'b'));
}

// What the first-row reader makes of decoded files, as the watcher uses them.
TEST(DecodeResultBytes, DecodedHeadersStillMatch) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string id;
        std::string player;
    };
    const Case cases[] = {
        {"UTF-16 LE", utf16(units_of(u"SnapshotId,Player\r\nab1,Zoë 日本\r\n"), false), "ab1",
         "Zoë 日本"},
        {"UTF-16 BE", utf16(units_of(u"snapshotid\tplayer\nab2\tДмитрий"), true), "ab2", "Дмитрий"},
        {"code page", "snapshotid,player\r\nab3,Andr\xE9\r\n", "ab3", "André"},
        {"UTF-16 LE without a mark",
         "s\0n\0a\0p\0s\0h\0o\0t\0i\0d\0,\0p\0l\0a\0y\0e\0r\0\r\0\n\0a\0b\0\x34\0,\0x\0"s, "ab4",
         "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CsvRecord record = first_csv_row(decode_result_bytes(c.bytes));
        EXPECT_EQ(record_value(record, "snapshotid"), c.id);
        EXPECT_EQ(record_value(record, "player"), c.player);
    }
}

TEST(ReadResultFile, DecodesTheWholeFile) {
    test::TempDir dir;
    const std::string bytes = utf16(units_of(u"snapshotid\r\nZoë\r\n"), false);
    test::write_bytes(dir / "LastSeasonRace.csv", bytes);
    std::string text = "old";
    EXPECT_EQ(read_result_file(dir / "LastSeasonRace.csv", text), std::nullopt);
    EXPECT_EQ(text, "snapshotid\r\nZoë\r\n");

    test::write_bytes(dir / "empty.csv", "");
    EXPECT_EQ(read_result_file(dir / "empty.csv", text), std::nullopt);
    EXPECT_EQ(text, "");
}

TEST(ReadResultFile, TellsAbsenceFromOtherFailures) {
    test::TempDir dir;
    std::string text = "untouched";

    const auto missing = read_result_file(dir / "LastSeasonRace.csv", text);
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->absent);

    // A folder where the file should be: the game's file is there but cannot be read.
    std::filesystem::create_directory(dir / "LastSeasonRoyale.csv");
    const auto folder = read_result_file(dir / "LastSeasonRoyale.csv", text);
    ASSERT_TRUE(folder.has_value());
    EXPECT_FALSE(folder->absent);
    EXPECT_FALSE(folder->description.empty());
    EXPECT_EQ(text, "untouched");
}

}  // namespace
}  // namespace velmora
