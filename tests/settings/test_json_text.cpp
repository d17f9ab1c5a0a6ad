#include "settings/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace velmora {
namespace {

struct TextCase {
    const char* name;
    std::string input;  // UTF-8 bytes of a JSON string value
    std::string expected;
};

TEST(JsonTextStrings, EscapesEveryCharacterOutsidePrintableAscii) {
    const TextCase cases[] = {
        {"plain", "abc XYZ 019 ~", "\"abc XYZ 019 ~\""},
        {"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"solidus_kept", "a/b", R"("a/b")"},
        {"short_escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other_controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"delete", "\x7f", R"("\u007f")"},
        {"latin_small_e_acute", "caf\xC3\xA9", R"("caf\u00e9")"},
        {"three_byte_lower_hex", "\xE2\x80\x94", R"("\u2014")"},
        {"emoji_surrogate_pair", "\xF0\x9F\x8F\x85", R"("\ud83c\udfc5")"},
        {"highest_code_point", "\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
        {"windows_path", "C:\\Games\\Saved", R"("C:\\Games\\Saved")"},
        {"empty", "", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json value = c.input;
        EXPECT_EQ(to_compact_text(value), c.expected);
        EXPECT_EQ(to_settings_text(value), c.expected);
        const auto back = parse_json(c.expected);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, value);
    }
}

// Long plain runs are scanned several bytes at a time; every ASCII byte must still be
// caught at every position of such a run.
TEST(JsonTextStrings, EveryAsciiByteIsCaughtAtEveryPositionOfALongRun) {
    const auto escaped = [](unsigned char c) -> std::string {
        switch (c) {
            case '"':
                return "\\\"";
            case '\\':
                return "\\\\";
            case '\b':
                return "\\b";
            case '\f':
                return "\\f";
            case '\n':
                return "\\n";
            case '\r':
                return "\\r";
            case '\t':
                return "\\t";
        }
        if (c >= 0x20 && c < 0x7F) return std::string(1, static_cast<char>(c));
        char text[8];
        std::snprintf(text, sizeof text, "\\u%04x", c);
        return text;
    };
    for (int c = 0; c < 0x80; ++c) {
        for (std::size_t at = 0; at < 19; ++at) {
            std::string input(19, 'a');
            input[at] = static_cast<char>(c);
            const std::string expected = "\"" + std::string(at, 'a') +
                                         escaped(static_cast<unsigned char>(c)) +
                                         std::string(18 - at, 'a') + "\"";
            ASSERT_EQ(to_compact_text(Json(input)), expected) << "byte " << c << " at " << at;
        }
    }
    const std::string long_text = std::string(21, 'x') + "\xC3\xA9" + std::string(9, 'y');
    EXPECT_EQ(to_compact_text(Json(long_text)),
              "\"" + std::string(21, 'x') + "\\u00e9" + std::string(9, 'y') + "\"");
}

TEST(JsonTextStrings, InvalidUtf8BecomesReplacementCharactersWithoutThrowing) {
    const TextCase cases[] = {
        {"latin1_byte", "caf\xE9", R"("caf\ufffd")"},
        {"lone_continuation", "\x80x", R"("\ufffdx")"},
        {"cut_sequence_at_end", "a\xE2\x80", R"("a\ufffd\ufffd")"},
        {"overlong_slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
        {"encoded_surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"beyond_unicode", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        ASSERT_NO_THROW(text = to_compact_text(Json(c.input)));
        EXPECT_EQ(text, c.expected);
    }
}

struct NumberCase {
    const char* name;
    Json value;
    std::string expected;
};

TEST(JsonTextNumbers, IntegersAndDoublesTakeTheirFixedForms) {
    const NumberCase cases[] = {
        {"twelve_point_zero", 12.0, "12.0"},
        {"twelve_and_a_half", 12.5, "12.5"},
        {"one_tenth", 0.1, "0.1"},
        {"hundred", 1e2, "100.0"},
        {"smallest_plain", 0.0001, "0.0001"},
        {"largest_plain", 1e15, "1000000000000000.0"},
        {"zero", 0.0, "0.0"},
        {"negative_zero", -0.0, "-0.0"},
        {"negative_fraction", -12.345, "-12.345"},
        {"first_exponent_form", 1e16, "1e+16"},
        {"small_exponent_form", 0.00001, "1e-05"},
        {"exponent_with_digits", 1.5e-7, "1.5e-07"},
        {"rounded_to_shortest", 12345678901234567.0, "1.2345678901234568e+16"},
        {"three_digit_exponent", 1e300, "1e+300"},
        {"smallest_subnormal", 5e-324, "5e-324"},
        {"negative_exponent_form", -2.5e20, "-2.5e+20"},
        {"int64_beyond_double", std::int64_t{9007199254740993}, "9007199254740993"},
        {"int64_max", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {"int64_min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"uint64_max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {"negative_int", -37, "-37"},
        {"int_zero", 0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_compact_text(c.value), c.expected);
        const auto back = parse_json(c.expected);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->is_number_float(), c.value.is_number_float());
        EXPECT_EQ(*back, c.value);
    }
}

TEST(JsonTextNumbers, NonFiniteDoublesGiveTheirDigitsRuleTextAndStayValidJson) {
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(format_double(infinity), "inf");
    EXPECT_EQ(format_double(-infinity), "-inf");
    EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(to_compact_text(Json{{"x", -infinity}, {"y", infinity}}),
              R"({"x": -1e999, "y": 1e999})");
    EXPECT_EQ(to_compact_text(Json{{"x", std::numeric_limits<double>::quiet_NaN()}}),
              R"({"x": null})");
    EXPECT_EQ(to_settings_text(Json{{"x", infinity}}), "{\r\n  \"x\": 1e999\r\n}");
}

// Valid JSON, but beyond what a double holds: read as the nearest double, an infinity.
TEST(JsonTextParse, NumbersBeyondTheDoubleRangeBecomeInfinity) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::string text;
        Json expected;
    } cases[] = {
        {"alone", "1e400", inf},
        {"negative", "-1e400", -inf},
        {"capital exponent with sign", "2.5E+308", inf},
        {"integer of 400 digits", "-" + std::string(400, '9'), -inf},
        {"beside ordinary numbers and a text that looks like one",
         R"([1, 1e400, "1e400", -0.5e999, 2.0, 12])", Json{1, inf, "1e400", -inf, 2.0, 12}},
        {"object member and name", R"({"1e400": 1e400, "n": {"m": [-1e400]}})",
         Json{{"1e400", inf}, {"n", {{"m", Json{-inf}}}}}},
        {"too small is zero", "[1e-400, 0.0e999, 0e400]", Json{0.0, 0.0, 0.0}},
        {"largest double stays itself", "1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Json> value = parse_json(c.text);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, c.expected);
        // Written back, it reads as the same value again.
        EXPECT_EQ(parse_json(to_compact_text(*value)), *value);
    }
}

TEST(JsonTextParse, KeepsIntegersExactAndTellsThemFromFractions) {
    const auto value = parse_json(R"([9007199254740993, -9223372036854775808,
                                      18446744073709551615, 12.0, 1e2, -0])");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)[0].get<std::int64_t>(), 9007199254740993);
    EXPECT_EQ((*value)[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ((*value)[2].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE((*value)[3].is_number_float());
    EXPECT_TRUE((*value)[4].is_number_float());
    EXPECT_TRUE((*value)[5].is_number_integer());
    EXPECT_EQ(to_compact_text(*value),
              "[9007199254740993, -9223372036854775808, 18446744073709551615, 12.0, 100.0, 0]");
}

TEST(JsonTextParse, IntegerBeyondSixtyFourBitsBecomesNearestDouble) {
    const auto value = parse_json("123456789012345678901234567890");
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(value->is_number_float());
    EXPECT_EQ(to_compact_text(*value), "1.2345678901234568e+29");
}

TEST(JsonTextParse, RefusesWhatIsNotExactlyOneJsonValue) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"blank", "  \r\n"},
        {"byte_order_mark", "\xEF\xBB\xBF{\"a\": 1}"},
        {"byte_order_mark_only", "\xEF\xBB\xBF"},
        {"cut_object", R"({"a": 1, "b": )"},
        {"trailing_garbage", R"({"a": 1} x)"},
        {"two_values", "[] []"},
        {"trailing_comma", "[1, 2,]"},
        {"single_quotes", "{'a': 1}"},
        {"comment", "[1] // note"},
        {"nan_word", "NaN"},
        {"huge_number_after_a_number", "[1-1e400]"},
        {"huge_number_after_a_leading_zero", "01e400"},
        {"huge_number_in_cut_array", "[1e400"},
        {"huge_number_with_bare_exponent", "1e400e"},
        {"lone_surrogate_escape", R"("\ud800")"},
        {"invalid_utf8_in_string", "\"caf\xE9\""},
        {"raw_control_in_string", "\"a\nb\""},
        {"too_deep", std::string(100000, '[') + std::string(100000, ']')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_json(c.text).has_value());
    }
}

TEST(JsonTextParse, AcceptsSurroundingWhitespaceAndModerateNesting) {
    EXPECT_TRUE(parse_json(" \t\r\n{\"a\": [1, 2]}\r\n ").has_value());
    const auto nested = parse_json(std::string(200, '[') + std::string(200, ']'));
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(parse_json(to_compact_text(*nested)), nested);
}

TEST(JsonTextCompact, OneLineInStoredMemberOrder) {
    const auto value = parse_json(R"({"kind":"race","payload":{"streamer_username":"zed",
        "csv_content":"a,b\r\n1,2\r\n","summary_csv_content":"","map_csv_content":""},
        "extra":[true,false,null,[],{},[1,{"z":1,"a":2}]]})");
    ASSERT_TRUE(value.has_value());
    const std::string text = to_compact_text(*value);
    EXPECT_EQ(text, R"({"kind": "race", "payload": {"streamer_username": "zed", )"
                    R"("csv_content": "a,b\r\n1,2\r\n", "summary_csv_content": "", )"
                    R"("map_csv_content": ""}, "extra": [true, false, null, [], {}, )"
                    R"([1, {"z": 1, "a": 2}]]})");
    EXPECT_EQ(parse_json(text), value);
}

TEST(JsonTextCompact, EmptyContainers) {
    EXPECT_EQ(to_compact_text(Json::array()), "[]");
    EXPECT_EQ(to_compact_text(Json::object()), "{}");
    EXPECT_EQ(to_compact_text(Json()), "null");
}

TEST(JsonTextSettings, FlatRecordUsesCrLfAndNoFinalLineEnd) {
    Json record = Json::object();
    record["save_folder"] = "C:\\Users\\Zo\xC3\xAB\\Saved";
    record["twitch_login"] = "zoe";
    record["twitch_display"] = "Zo\xC3\xAB \xF0\x9F\x8E\xAE";
    const std::string text = to_settings_text(record);
    EXPECT_EQ(text,
              "{\r\n"
              "  \"save_folder\": \"C:\\\\Users\\\\Zo\\u00eb\\\\Saved\",\r\n"
              "  \"twitch_login\": \"zoe\",\r\n"
              "  \"twitch_display\": \"Zo\\u00eb \\ud83c\\udfae\"\r\n"
              "}");
    EXPECT_EQ(parse_json(text), record);
}

TEST(JsonTextSettings, NestedValuesIndentTwoSpacesPerLevel) {
    const auto record = parse_json(
        R"({"server_url":"http://x/","extra":{"list":[1,2.5,{"deep":[]}],"none":{}},"last":[]})");
    ASSERT_TRUE(record.has_value());
    const std::string text = to_settings_text(*record);
    EXPECT_EQ(text,
              "{\r\n"
              "  \"server_url\": \"http://x/\",\r\n"
              "  \"extra\": {\r\n"
              "    \"list\": [\r\n"
              "      1,\r\n"
              "      2.5,\r\n"
              "      {\r\n"
              "        \"deep\": []\r\n"
              "      }\r\n"
              "    ],\r\n"
              "    \"none\": {}\r\n"
              "  },\r\n"
              "  \"last\": []\r\n"
              "}");
    EXPECT_EQ(parse_json(text), record);
}

TEST(JsonTextSettings, EmptyRecordAndBareValues) {
    EXPECT_EQ(to_settings_text(Json::object()), "{}");
    EXPECT_EQ(to_settings_text(Json::array()), "[]");
    EXPECT_EQ(to_settings_text(Json(12.0)), "12.0");
}

}  // namespace
}  // namespace velmora
