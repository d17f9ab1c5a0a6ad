#include "signin/twitch_login.hpp"
#include "signin/helix_users.hpp"

#include "sign_in_harness.hpp"
#include "support/local_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeHelix;
using test::SignInRun;
using test::test_options;

constexpr std::string_view CALLBACK_BODY =
    "<script>var p=new URLSearchParams(location.hash.slice(1));location='/token?'+p;</script>";
constexpr std::string_view TOKEN_BODY =
    "<h2 style='font-family:sans-serif'>Logged in! You can close this tab.</h2>";

void expect_page(const httplib::Result& result, std::string_view body) {
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, body);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(result->get_header_value("Referrer-Policy"), "no-referrer");
}

TEST(TwitchLogin, BrowserAnswerSignsInAndFreesThePort) {
    FakeHelix helix;
    SignInRun run("client9", test_options(helix));
    ASSERT_TRUE(run.wait_for_browser());

    expect_page(run.get("/callback"), CALLBACK_BODY);
    expect_page(
        run.get("/token?access_token=tok%2B1&scope=&state=" + run.state() + "&token_type=bearer"),
        TOKEN_BODY);

    EXPECT_EQ(run.result(), (TwitchAccount{"marbler", "Marbler"}));
    EXPECT_EQ(helix.calls(), 1);
    EXPECT_EQ(helix.authorization(), "Bearer tok+1");
    EXPECT_EQ(helix.client_id(), "client9");
    EXPECT_FALSE(test::accepts_connections(run.port()));
}

TEST(TwitchLogin, StrayRequestsDoNotEndTheWait) {
    FakeHelix helix;
    SignInRun run("client9", test_options(helix));
    ASSERT_TRUE(run.wait_for_browser());

    const auto favicon = run.get("/favicon.ico");
    ASSERT_TRUE(favicon);
    EXPECT_EQ(favicon->status, 404);
    expect_page(run.get("/token?access_token=forged&state=wrong"), TOKEN_BODY);
    expect_page(run.get("/token?access_token=forged"), TOKEN_BODY);
    expect_page(run.get("/token?access_token=forged&state="), TOKEN_BODY);
    expect_page(run.get("/callback?error=access_denied&state=wrong"), CALLBACK_BODY);
    EXPECT_FALSE(run.finished_within(200ms));

    expect_page(run.get("/token?access_token=real&state=" + run.state()), TOKEN_BODY);
    EXPECT_EQ(run.result(), (TwitchAccount{"marbler", "Marbler"}));
    EXPECT_EQ(helix.authorization(), "Bearer real");
}

TEST(TwitchLogin, FirstAccessTokenCountsAndLaterAnswersChangeNothing) {
    FakeHelix helix;
    SignInRun run("client9", test_options(helix));
    ASSERT_TRUE(run.wait_for_browser());

    const std::string state = run.state();
    run.get("/token?access_token=first&access_token=second&state=" + state);
    run.get("/token?access_token=third&state=" + state);  // may find the port closed already
    EXPECT_TRUE(run.result());
    EXPECT_EQ(helix.authorization(), "Bearer first");
}

// Each of these answers, carrying the right state, ends the sign-in with nothing at once.
TEST(TwitchLogin, AnswersWithoutTokenEndAtOnceWithoutHelix) {
    struct Row {
        const char* name;
        std::string target;  // "{state}" is replaced
        std::string_view page;
    };
    const Row rows[] = {
        {"empty token", "/token?access_token=&scope=&state={state}", TOKEN_BODY},
        {"no token", "/token?state={state}&token_type=bearer", TOKEN_BODY},
        {"refused at Twitch",
         "/callback?error=access_denied&error_description=The+user+denied+you+access"
         "&state={state}",
         TOKEN_BODY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHelix helix;
        SignInRun run("client9", test_options(helix));
        ASSERT_TRUE(run.wait_for_browser());
        std::string target = row.target;
        target.replace(target.find("{state}"), 7, run.state());

        expect_page(run.get(target), row.page);
        ASSERT_TRUE(run.finished_within(20s)) << "still waiting for the browser";
        EXPECT_EQ(run.result(), std::nullopt);
        EXPECT_EQ(helix.calls(), 0);
        EXPECT_FALSE(test::accepts_connections(run.port()));
    }
}

TEST(TwitchLogin, BoundPassesWithNothing) {
    FakeHelix helix;
    SignInRun run("client9", test_options(helix, 300ms));
    ASSERT_TRUE(run.wait_for_browser());
    run.get("/callback");
    EXPECT_EQ(run.result(), std::nullopt);
    EXPECT_EQ(helix.calls(), 0);
    EXPECT_FALSE(test::accepts_connections(run.port()));
}

TEST(TwitchLogin, CancelFromAnotherThreadEndsTheWait) {
    FakeHelix helix;
    SignInRun run("client9", test_options(helix));
    ASSERT_TRUE(run.wait_for_browser());
    // A spare idle connection, as browsers keep, must not hold the listener open.
    const test::IdleConnection spare(run.port());
    ASSERT_TRUE(spare.connected());
    run.get("/callback");

    std::thread([&run] { run.cancel(); }).join();
    ASSERT_TRUE(run.finished_within(20s)) << "cancel did not end the wait";
    EXPECT_EQ(run.result(), std::nullopt);
    EXPECT_FALSE(test::accepts_connections(run.port()));
}

TEST(TwitchLogin, CancelledBeforeStartOpensNothing) {
    FakeHelix helix;
    SignInOptions options = test_options(helix);
    options.cancel = std::make_shared<SignInCancel>();
    options.cancel->cancel();
    int opened = 0;
    EXPECT_EQ(twitch_login(
                  "client9", [&](const std::string&) { return ++opened > 0; }, options),
              std::nullopt);
    EXPECT_EQ(opened, 0);
}

TEST(TwitchLogin, RefusedClientIdsOpenNothing) {
    const std::string rows[] = {"", "abc\r\nX-Injected: 1", std::string("abc\0", 4)};
    FakeHelix helix;
    for (const std::string& client_id : rows) {
        SCOPED_TRACE(client_id);
        int opened = 0;
        EXPECT_EQ(
            twitch_login(
                client_id, [&](const std::string&) { return ++opened > 0; }, test_options(helix)),
            std::nullopt);
        EXPECT_EQ(opened, 0);
    }
}

TEST(TwitchLogin, BrowserThatCannotOpenEndsAtOnce) {
    FakeHelix helix;
    SignInRun failing("client9", test_options(helix), [](const std::string&) { return false; });
    ASSERT_TRUE(failing.wait_for_browser());
    ASSERT_TRUE(failing.finished_within(20s));
    EXPECT_EQ(failing.result(), std::nullopt);

    SignInRun throwing("client9", test_options(helix),
                       [](const std::string&) -> bool { throw std::runtime_error("no browser"); });
    ASSERT_TRUE(throwing.wait_for_browser());
    ASSERT_TRUE(throwing.finished_within(20s));
    EXPECT_EQ(throwing.result(), std::nullopt);
}

TEST(TwitchLogin, TakenPortOpensNoBrowser) {
    // The occupier shares ports as loosely as a socket can (SO_REUSEPORT).
    test::LocalServer occupier;
    occupier.server().Get(".*", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("occupier", "text/plain");
    });
    occupier.start();
    FakeHelix helix;
    SignInOptions options = test_options(helix);
    options.port = occupier.port();
    int opened = 0;
    EXPECT_EQ(twitch_login(
                  "client9", [&](const std::string&) { return ++opened > 0; }, options),
              std::nullopt);
    EXPECT_EQ(opened, 0);
}

// Runs one sign-in on the port through to success by plain requests.
void sign_in_on(int port, const FakeHelix& helix, std::string* url = nullptr) {
    SignInOptions options = test_options(helix);
    options.authorize_base = std::string(TWITCH_AUTHORIZE_BASE);
    options.port = port;
    SignInRun run("client9", options);
    if (!run.wait_for_browser(5s)) {
        ASSERT_TRUE(run.finished_within(5s));
        GTEST_SKIP() << "port " << port << " is taken on this machine";
    }
    if (url) *url = run.url();
    EXPECT_EQ(run.port(), port);
    run.get("/callback");
    run.get("/token?access_token=t&state=" + run.state());
    EXPECT_TRUE(run.result());
    EXPECT_FALSE(test::accepts_connections(port));
}

TEST(TwitchLogin, SignInsInARowBindTheSamePortAgain) {
    FakeHelix helix;
    const int port = test::free_loopback_port();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        sign_in_on(port, helix);
    }
    EXPECT_EQ(helix.calls(), 3);
}

TEST(TwitchLogin, DefaultPortAndTwitchAddress) {
    FakeHelix helix;
    std::string first;
    std::string second;
    sign_in_on(OAUTH_PORT, helix, &first);
    if (IsSkipped()) return;
    sign_in_on(OAUTH_PORT, helix, &second);
    if (IsSkipped()) return;

    const std::string prefix =
        "https://id.twitch.tv/oauth2/authorize?client_id=client9"
        "&redirect_uri=http%3A%2F%2Flocalhost%3A17243%2Fcallback&response_type=token&scope="
        "&state=";
    for (const std::string& url : {first, second}) {
        ASSERT_TRUE(url.starts_with(prefix)) << url;
        const std::string state = url.substr(prefix.size());
        EXPECT_EQ(state.size(), 64u) << url;
        EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << url;
    }
    EXPECT_NE(first, second);
}

TEST(HelixLookup, AnswerTable) {
    struct Row {
        const char* name;
        int status;
        std::string body;
        std::optional<TwitchAccount> expected;
    };
    const Row rows[] = {
        {"first of several", 200,
         R"({"data": [{"login": "a", "display_name": "A", "id": "1"}, {"login": "b",
             "display_name": "B"}]})",
         TwitchAccount{"a", "A"}},
        {"empty data", 200, R"({"data": []})", std::nullopt},
        {"error status and object", 401,
         R"({"error": "Unauthorized", "status": 401, "message": "Invalid OAuth token"})",
         std::nullopt},
        {"error status with data", 500, R"({"data": [{"login": "a", "display_name": "A"}]})",
         TwitchAccount{"a", "A"}},
        {"missing display name", 200, R"({"data": [{"login": "a"}]})", std::nullopt},
        {"login not text", 200, R"({"data": [{"login": 5, "display_name": "A"}]})", std::nullopt},
        {"empty login", 200, R"({"data": [{"login": "", "display_name": "A"}]})", std::nullopt},
        {"data not a list", 200, R"({"data": {"login": "a", "display_name": "A"}})", std::nullopt},
        {"element not an object", 200, R"({"data": ["a"]})", std::nullopt},
        {"not json", 200, "<html>", std::nullopt},
    };
    FakeHelix helix;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        helix.answer(row.status, row.body);
        EXPECT_EQ(lookup_twitch_account(helix.url(), "cid", "tok"), row.expected);
    }
    EXPECT_EQ(helix.authorization(), "Bearer tok");
    EXPECT_EQ(helix.client_id(), "cid");
}

TEST(HelixLookup, UnreachableGivesNothing) {
    EXPECT_EQ(lookup_twitch_account(
                  "http://127.0.0.1:" + std::to_string(test::free_loopback_port()), "c", "t"),
              std::nullopt);
}

}  // namespace
}  // namespace velmora
