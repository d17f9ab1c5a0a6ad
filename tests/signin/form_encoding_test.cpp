#include "signin/form_encoding.hpp"
#include "signin/authorization.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora {
namespace {

TEST(AuthorizationUrl, QueryForPlainClientIdEndsWithState) {
    EXPECT_EQ(
        authorization_url("https://id.twitch.tv", "abc123XYZ", redirect_address(17243), "0f9e"),
        "https://id.twitch.tv/oauth2/authorize?client_id=abc123XYZ"
        "&redirect_uri=http%3A%2F%2Flocalhost%3A17243%2Fcallback"
        "&response_type=token&scope=&state=0f9e");
}

TEST(AuthorizationUrl, StateIsFresh256BitHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const std::optional<std::string> state = new_sign_in_state();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->size(), 64u);
        EXPECT_EQ(state->find_first_not_of("0123456789abcdef"), std::string::npos) << *state;
        seen.insert(*state);
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST(FormEncoding, EncodeTable) {
    struct Row {
        const char* name;
        std::string text;
        std::string encoded;
    };
    const Row rows[] = {
        {"kept", "AZaz09_.-~", "AZaz09_.-~"},
        {"space", "a b", "a+b"},
        {"reserved", ":/?#&=+%", "%3A%2F%3F%23%26%3D%2B%25"},
        {"utf8 bytes upper-case hex", "\xC3\xA9", "%C3%A9"},
        {"control and nul", std::string("\n\0", 2), "%0A%00"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(form_encode(row.text), row.encoded);
        EXPECT_EQ(form_decode(row.encoded), row.text);
    }
}

TEST(FormEncoding, DecodeKeepsBrokenEscapes) {
    EXPECT_EQ(form_decode("100%"), "100%");
    EXPECT_EQ(form_decode("%4"), "%4");
    EXPECT_EQ(form_decode("%zz%41"), "%zzA");
    EXPECT_EQ(form_decode("%c3%a9"), "\xC3\xA9");
}

TEST(FormEncoding, ParseQueryKeepsOrderAndDuplicates) {
    const FormMembers members = parse_form_query("a=1&&b&access_token=x%3Dy&a=2&c=d=e&=v");
    const FormMembers expected = {{"a", "1"}, {"b", ""},    {"access_token", "x=y"},
                                  {"a", "2"}, {"c", "d=e"}, {"", "v"}};
    EXPECT_EQ(members, expected);
    ASSERT_NE(first_value(members, "a"), nullptr);
    EXPECT_EQ(*first_value(members, "a"), "1");
    EXPECT_EQ(first_value(members, "missing"), nullptr);
}

}  // namespace
}  // namespace velmora
