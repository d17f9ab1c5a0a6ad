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
                      PlainCase{"Empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
