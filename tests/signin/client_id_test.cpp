#include "signin/client_id.hpp"

#include "support/local_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(FetchClientId, AnswerTable) {
    struct Row {
        const char* name;
        int status;
        std::string body;
        std::string expected;
    };
    const Row rows[] = {
        {"plain", 200, R"({"twitch_client_id": "abc123"})", "abc123"},
        {"error status still read", 503, R"({"twitch_client_id": "abc123"})", "abc123"},
        {"absent", 200, R"({"other": 1})", ""},
        {"null", 200, R"({"twitch_client_id": null})", ""},
        {"not text", 200, R"({"twitch_client_id": 42})", ""},
        {"not an object", 200, R"(["abc123"])", ""},
        {"not json", 200, "twitch_client_id=abc123", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::LocalServer server;
        std::string path;
        server.server().Get(".*",
                            [&](const httplib::Request& request, httplib::Response& response) {
                                path = request.path;
                                response.status = row.status;
                                response.set_content(row.body, "application/json");
                            });
        server.start();
        EXPECT_EQ(fetch_client_id(server.url() + "//"), row.expected);
        EXPECT_EQ(path, "/config");
    }
}

TEST(FetchClientId, UnreachableServerGivesEmptyText) {
    int port = 0;
    {
        test::LocalServer gone;
        gone.start();
        port = gone.port();
    }
    EXPECT_EQ(fetch_client_id("http://127.0.0.1:" + std::to_string(port)), "");
    EXPECT_EQ(fetch_client_id("not an address"), "");
}

}  // namespace
}  // namespace velmora
