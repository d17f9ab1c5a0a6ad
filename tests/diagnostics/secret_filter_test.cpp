#include <gtest/gtest.h>

#include "diagnostics/log_file.hpp"
#include "diagnostics/secret_filter.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <string>

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr const char* SECRET = "q8wz3kx1secretvalue";

struct SecretCase {
    const char* name;
    std::string line;  // holds SECRET
};

std::ostream& operator<<(std::ostream& out, const SecretCase& row) {
    return out << row.name;
}

const std::string S = SECRET;

class SecretsNeverReachTheLog : public ::testing::TestWithParam<SecretCase> {};

// Every shape in which a credential could end up in a message goes through the log file.
TEST_P(SecretsNeverReachTheLog, TheValueIsHidden) {
    test::TempDir tmp;
    {
        LogFile log(tmp.path());
        log.write("error", GetParam().line);
        ASSERT_TRUE(log.flush(5s));
    }
    const std::string text = test::read_bytes(tmp / "velmora.log");
    EXPECT_EQ(text.find(SECRET), std::string::npos) << text;
    EXPECT_NE(text.find("[hidden]"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    LogFile, SecretsNeverReachTheLog,
    ::testing::Values(
        SecretCase{"Fragment", "Sign-in answer http://localhost:4343/#access_token=" + S +
                                   "&scope=&token_type=bearer"},
        SecretCase{"Query", "GET /cb?state=x&access_token=" + S + " failed"},
        SecretCase{"JsonMember", "Bad answer: {\"access_token\": \"" + S + "\", \"x\": 1}"},
        SecretCase{"RefreshToken", "refresh_token=" + S},
        SecretCase{"ClientSecret", "client_secret: " + S},
        SecretCase{"UpperCaseKey", "ACCESS_TOKEN=" + S},
        SecretCase{"BearerHeader", "Authorization: Bearer " + S},
        SecretCase{"OAuthHeader", "Authorization: OAuth " + S},
        SecretCase{"BearerAlone", "sent with bearer " + S + " to helix"},
        SecretCase{"TokenKey", "token=" + S}, SecretCase{"Password", "password=\"" + S + "\""}),
    [](const auto& info) { return std::string(info.param.name); });

struct MaskCase {
    const char* name;
    std::string line;
    std::string masked;  // exactly what should remain
};

std::ostream& operator<<(std::ostream& out, const MaskCase& row) {
    return out << row.name;
}

class SecretShapes : public ::testing::TestWithParam<MaskCase> {};

// Only the secret goes: the key, the separators, the quotes and what follows stay readable.
TEST_P(SecretShapes, OnlyTheValueIsHidden) {
    EXPECT_EQ(hide_secrets(GetParam().line), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    SecretFilter, SecretShapes,
    ::testing::Values(
        MaskCase{"BareOAuth", "Helix call with OAuth " + S + " failed",
                 "Helix call with OAuth [hidden] failed"},
        MaskCase{"UrlEncodedFragment",
                 "redirect=http%3A%2F%2Flocalhost%2F%23access_token%3D" + S + "%26scope%3D",
                 "redirect=http%3A%2F%2Flocalhost%2F%23access_token%3D[hidden]%26scope%3D"},
        MaskCase{"UrlEncodedLowerCase", "state%3dx%26access_token%3d" + S,
                 "state%3dx%26access_token%3d[hidden]"},
        MaskCase{"UrlEncodedJson", "body=%7B%22access_token%22%3A%22" + S + "%22%7D",
                 "body=%7B%22access_token%22%3A%22[hidden]%22%7D"},
        MaskCase{"JsonEscapedMember",
                 R"(answer: "{\"access_token\":\")" + S + R"(\",\"expires_in\":3600}")",
                 R"(answer: "{\"access_token\":\"[hidden]\",\"expires_in\":3600}")"},
        MaskCase{"JsonEscapedAuthorization", R"({\"Authorization\": \"Bearer )" + S + R"(\"})",
                 R"({\"Authorization\": \"[hidden]\"})"},
        MaskCase{"JsonValueWithBlanks", R"({"password": ")" + S + R"( and \" more", "a": 1})",
                 R"({"password": "[hidden]", "a": 1})"},
        MaskCase{"ApiToken", "GET /x?api_token=" + S + "&page=2",
                 "GET /x?api_token=[hidden]&page=2"},
        MaskCase{"ApiKeyHeader", "X-Api-Key: " + S, "X-Api-Key: [hidden]"},
        MaskCase{"CookieHeader", "Cookie: session=" + S + "; csrf=" + S, "Cookie: [hidden]"},
        MaskCase{"SetCookieHeader", "Set-Cookie: sid=" + S + "; Path=/; HttpOnly",
                 "Set-Cookie: [hidden]"},
        MaskCase{"AddressPassword", "Proxy http://ann:" + S + "@10.0.0.2:3128/ refused",
                 "Proxy http://ann:[hidden]@10.0.0.2:3128/ refused"},
        MaskCase{"AddressPasswordWithAt", "https://ann:" + S + "@x@league.example.org",
                 "https://ann:[hidden]@league.example.org"},
        MaskCase{"MultiLineConfig",
                 "{\r\n  \"server_url\": \"https://ann:" + S +
                     "@league.example.org\",\r\n"
                     "  \"oauth_token\": \"" +
                     S + "\"\r\n}",
                 "{\r\n  \"server_url\": \"https://ann:[hidden]@league.example.org\",\r\n"
                 "  \"oauth_token\": \"[hidden]\"\r\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PlainCase {
    const char* name;
    const char* line;
};

std::ostream& operator<<(std::ostream& out, const PlainCase& row) {
    return out << row.name;
}

class OrdinaryTextIsKept : public ::testing::TestWithParam<PlainCase> {};

TEST_P(OrdinaryTextIsKept, Unchanged) {
    EXPECT_EQ(hide_secrets(GetParam().line), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    SecretFilter, OrdinaryTextIsKept,
    ::testing::Values(PlainCase{"LinkCheck", "Link check answer: {\"token_linked\": false}"},
                      PlainCase{"Path", "Watching C:\\Users\\ann\\AppData\\Local\\MarblesOnStream"},
                      PlainCase{"WordToken", "The sign-in gave no token"},
                      PlainCase{"Race", "\u2714 Race saved: Big Loop \u2014 12 players"},
                      PlainCase{"AddressWithUserOnly", "Server: https://ann@league.example.org/x"},
                      PlainCase{"AddressWithPort", "GET http://127.0.0.1:8080/companion/version"},
                      PlainCase{"OAuth2", "OAuth2 sign-in answered on 127.0.0.1:17243"},
                      PlainCase{"PercentText", "Disk 50%25 full, token%20count 3"},
                      PlainCase{"CookieWord", "No cookie is stored"}, PlainCase{"Empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
