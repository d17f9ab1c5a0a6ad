// A real browser runs the whole redirect chain: fake authorization page, the listener's
// callback page and its script, the token request. POSIX only: it starts a child process.
#include "signin/twitch_login.hpp"

#include "sign_in_harness.hpp"
#include "support/child_process.hpp"
#include "support/headless_chromium.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(ChromiumSignIn, RealBrowserCompletesTheRedirectChain) {
#ifdef _WIN32
    GTEST_SKIP() << "the headless browser test starts a POSIX child process";
#else
    using test::CHROMIUM;
    if (!std::filesystem::exists(CHROMIUM)) {
        GTEST_SKIP() << CHROMIUM << " is not installed: the real-browser sign-in is NOT tested";
    }
    const std::string token = "tok3nFromFakeTwitch";
    const std::string client_id = "cl1entId";

    std::mutex mutex;
    std::vector<std::string> seen;  // what reached the fake Twitch
    test::LocalServer twitch;
    twitch.server().Get(
        "/oauth2/authorize", [&](const httplib::Request& request, httplib::Response& response) {
            {
                const std::lock_guard lock(mutex);
                seen.push_back("authorize client_id=" + request.get_param_value("client_id") +
                               " response_type=" + request.get_param_value("response_type") +
                               " scope=" + std::to_string(request.has_param("scope")));
            }
            const std::string redirect = request.get_param_value("redirect_uri");
            response.set_redirect(redirect + "#access_token=" + token + "&scope=&state=" +
                                      request.get_param_value("state") + "&token_type=bearer",
                                  302);
        });
    twitch.server().Get("/helix/users", [&](const httplib::Request& request,
                                            httplib::Response& response) {
        {
            const std::lock_guard lock(mutex);
            seen.push_back("helix");
        }
        if (request.get_header_value("Authorization") != "Bearer " + token ||
            request.get_header_value("Client-Id") != client_id) {
            response.status = 401;
            response.set_content(R"({"error": "Unauthorized", "status": 401})", "application/json");
            return;
        }
        response.set_content(
            R"({"data": [{"login": "realbrowser", "display_name": "RealBrowser"}]})",
            "application/json");
    });
    twitch.start();

    test::TempDir profile;
    std::unique_ptr<test::ChildProcess> browser;
    SignInOptions options;
    options.authorize_base = twitch.url();
    options.helix_base = twitch.url();
    options.port = 0;
    options.wait_bound = std::chrono::seconds(30);
    const std::optional<TwitchAccount> account = twitch_login(
        client_id,
        [&](const std::string& url) {
            browser = std::make_unique<test::ChildProcess>(
                test::headless_chromium(profile.path(), {url}));
            return browser->started();
        },
        options);
    browser.reset();

    ASSERT_TRUE(account) << "the browser did not complete the sign-in within 30 s";
    EXPECT_EQ(*account, (TwitchAccount{"realbrowser", "RealBrowser"}));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  "authorize client_id=" + client_id + " response_type=token scope=1", "helix"}));
#endif
}

}  // namespace
}  // namespace velmora
