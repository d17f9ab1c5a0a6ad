#include <gtest/gtest.h>

#include "service/connection_check.hpp"
#include "support/local_server.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {
namespace {

// A league server whose GET endpoints all answer but one, which fails with 500.
class ConnectionCheck : public ::testing::Test {
protected:
    void SetUp() override {
        auto ok = [this](const httplib::Request& req, httplib::Response& res) {
            const std::lock_guard lock(mutex);
            asked.push_back(req.method + " " + req.path);
            res.set_content("{}", "application/json");
        };
        auto& s = server.server();
        s.Get("/config", ok);
        s.Get("/admin/season/active", ok);
        s.Get("/companion/version", [this](const httplib::Request& req, httplib::Response& res) {
            const std::lock_guard lock(mutex);
            asked.push_back(req.method + " " + req.path);
            res.status = 500;
            res.set_content("{\"detail\": \"broken\"}", "application/json");
        });
        s.Get("/streamer/settings/ann", ok);
        s.Get("/ingest/ping/ann", ok);
        s.Get("/leaderboard/streamers/ann/obs-stats", ok);
        server.start();
    }

    const CheckStep* step(const ConnectionReport& report, const std::string& name) {
        for (const auto& s : report.steps) {
            if (s.name.rfind(name, 0) == 0) return &s;
        }
        ADD_FAILURE() << "no step " << name;
        return nullptr;
    }

    test::LocalServer server;
    std::mutex mutex;
    std::vector<std::string> asked;
};

TEST_F(ConnectionCheck, ReportsEachStepAndTheFailingEndpoint) {
    const ConnectionReport report = check_connection(server.url() + "/", "ann");
    ASSERT_EQ(report.steps.size(), 8u) << report.text();  // plain http: no handshake
    EXPECT_EQ(report.steps[0].name, "name resolution");
    EXPECT_TRUE(report.steps[0].ok);
    EXPECT_EQ(report.steps[0].detail, "127.0.0.1");
    EXPECT_EQ(report.steps[1].name, "TCP connection");
    EXPECT_TRUE(report.steps[1].ok);
    const auto* version = step(report, "GET /companion/version");
    ASSERT_NE(version, nullptr);
    EXPECT_FALSE(version->ok);
    EXPECT_EQ(version->detail, "HTTP 500");
    for (const char* name :
         {"GET /config", "GET /admin/season/active", "GET /streamer/settings/ann",
          "GET /ingest/ping/ann", "GET /leaderboard/streamers/ann/obs-stats"}) {
        const auto* s = step(report, name);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->ok) << name << ": " << s->detail;
        EXPECT_EQ(s->detail, "HTTP 200");
    }
    EXPECT_EQ(report.summary(),
              "Connection self-test: 7 of 8 checks passed; failed: GET /companion/version "
              "(HTTP 500)");
    // Only GETs: the check changes nothing on the server.
    const std::lock_guard lock(mutex);
    EXPECT_EQ(asked.size(), 6u);
    for (const auto& line : asked) EXPECT_EQ(line.rfind("GET ", 0), 0u) << line;
}

TEST_F(ConnectionCheck, WithoutALoginTheStreamersPathsAreSkipped) {
    const ConnectionReport report = check_connection(server.url(), "");
    const auto* settings = step(report, "GET /streamer/settings/");
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->skipped);
    EXPECT_EQ(report.summary(),
              "Connection self-test: 4 of 5 checks passed; failed: GET /companion/version "
              "(HTTP 500)");
}

TEST_F(ConnectionCheck, ARefusedConnectionStopsBeforeTheEndpoints) {
    const std::string closed = server.url();
    server.stop();
    const ConnectionReport report = check_connection(closed, "ann");
    ASSERT_GE(report.steps.size(), 2u);
    EXPECT_TRUE(report.steps[0].ok);
    EXPECT_FALSE(report.steps[1].ok);
    EXPECT_FALSE(report.steps[1].detail.empty());
    for (std::size_t i = 2; i < report.steps.size(); ++i) {
        EXPECT_TRUE(report.steps[i].skipped) << report.steps[i].name;
    }
    EXPECT_NE(report.text().find("FAIL TCP connection: "), std::string::npos) << report.text();
}

}  // namespace
}  // namespace velmora
