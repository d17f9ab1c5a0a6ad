#include "service/endpoints.hpp"

#include "support/local_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {
namespace {

using test::LocalServer;

struct Received {
    std::string method;
    std::string target;
    std::string body;
    std::string content_type;
};

// Answers every GET and POST with {"seen": true} and keeps what arrived.
class RecordingServer {
public:
    RecordingServer() {
        const auto record = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(_mutex);
            _received.push_back({request.method, request.target, request.body,
                                 request.get_header_value("Content-Type")});
            response.set_content("{\"seen\": true}", "application/json");
        };
        _server.server().Get(".*", record);
        _server.server().Post(".*", record);
        _server.start();
    }

    // The address as a user might configure it, trailing slashes included.
    std::string address() const { return _server.url() + "//"; }

    std::vector<Received> received() const {
        std::lock_guard lock(_mutex);
        return _received;
    }

private:
    LocalServer _server;
    mutable std::mutex _mutex;
    std::vector<Received> _received;
};

struct EndpointCase {
    std::string name;
    std::function<HttpResponse(const std::string& server)> call;
    std::string method;
    std::string target;
    std::string body;
};

TEST(Endpoints, EachCallReachesItsPath) {
    const Json ping = {{"streamer_username", "streamer_1"}, {"count", 2}};
    const std::string ping_text = "{\"streamer_username\": \"streamer_1\", \"count\": 2}";
    const Json payload = {{"streamer_username", "zo\xC3\xAB"}};
    const std::string payload_text = "{\"streamer_username\": \"zo\\u00eb\"}";
    const std::vector<EndpointCase> cases = {
        {"config", [](const std::string& s) { return get_config(s); }, "GET", "/config", ""},
        {"season", [](const std::string& s) { return get_active_season(s); }, "GET",
         "/admin/season/active", ""},
        {"version", [](const std::string& s) { return get_companion_version(s); }, "GET",
         "/companion/version", ""},
        {"streamer settings",
         [](const std::string& s) { return get_streamer_settings(s, "streamer_1"); }, "GET",
         "/streamer/settings/streamer_1", ""},
        {"login that looks like a path",
         [](const std::string& s) { return get_streamer_settings(s, "a/b?c#d"); }, "GET",
         "/streamer/settings/a%2Fb%3Fc%23d", ""},
        {"dot-dot login", [](const std::string& s) { return get_streamer_settings(s, ".."); },
         "GET", "/streamer/settings/%2E%2E", ""},
        {"chat status", [](const std::string& s) { return get_chat_status(s, "streamer_1"); },
         "GET", "/ingest/ping/streamer_1", ""},
        {"ping", [&](const std::string& s) { return post_ping(s, ping); }, "POST", "/ingest/ping",
         ping_text},
        {"race", [&](const std::string& s) { return post_ingest(s, "race", payload); }, "POST",
         "/ingest/race", payload_text},
        {"royale", [&](const std::string& s) { return post_ingest(s, "royale", payload); }, "POST",
         "/ingest/royale", payload_text},
        {"unknown kind", [&](const std::string& s) { return post_ingest(s, "Race", payload); },
         "POST", "/ingest/royale", payload_text},
        {"missing kind", [&](const std::string& s) { return post_ingest(s, "", payload); }, "POST",
         "/ingest/royale", payload_text},
        {"obs stats", [](const std::string& s) { return get_obs_stats(s, "a b", 1700000000); },
         "GET", "/leaderboard/streamers/a%20b/obs-stats?_t=1700000000", ""},
    };
    for (const EndpointCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server;

        const HttpResponse response = c.call(server.address());

        ASSERT_TRUE(response.answered()) << response.error;
        EXPECT_EQ(response.body, "{\"seen\": true}");
        const auto received = server.received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].method, c.method);
        EXPECT_EQ(received[0].target, c.target);
        EXPECT_EQ(received[0].body, c.body);
        if (c.method == "POST") {
            EXPECT_EQ(received[0].content_type, "application/json");
        }
    }
}

TEST(Endpoints, DownloadPageIsAppendedToTheStrippedAddress) {
    EXPECT_EQ(download_page_url("https://velmora.example//"),
              "https://velmora.example/companion/download/exe");
    EXPECT_EQ(download_page_url("https://velmora.example"),
              "https://velmora.example/companion/download/exe");
}

TEST(AnswerObject, OnlyAnAnsweredJsonObject) {
    const auto answer = [](long status, std::string body) {
        HttpResponse response;
        response.failure = HttpFailure::none;
        response.status = status;
        response.body = std::move(body);
        return response;
    };
    HttpResponse failed;
    failed.failure = HttpFailure::cannot_connect;
    failed.body = "{\"a\": 1}";

    const auto object = answer_object(answer(200, "{\"version\": \"0.6.0.0\"}"));
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->at("version"), "0.6.0.0");
    // Any status: the callers read the object whatever the status.
    EXPECT_TRUE(answer_object(answer(503, "{\"detail\": \"down\"}")).has_value());

    const std::vector<std::pair<std::string, HttpResponse>> rejected = {
        {"array", answer(200, "[1, 2]")},
        {"number", answer(200, "42")},
        {"not JSON", answer(200, "<html>")},
        {"empty", answer(200, "")},
        {"no answer", failed},
    };
    for (const auto& [name, response] : rejected) {
        EXPECT_FALSE(answer_object(response).has_value()) << name;
    }
}

}  // namespace
}  // namespace velmora
