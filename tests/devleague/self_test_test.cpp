// The connection check of "Save diagnostics…" against the dev league, up and failing.
#include "league_fixture.hpp"

#include "service/connection_check.hpp"
#include "service/http_client.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace velmora::test {
namespace {

TEST(DevLeagueSelfTest, EveryStepPassesAgainstARunningLeague) {
    RunningLeague league;
    const ConnectionReport report = check_connection(league.url(), "ann");
    std::cout << report.text() << report.summary() << "\n";
    EXPECT_EQ(report.summary(), "Connection self-test: 8 of 8 checks passed");
}

TEST(DevLeagueSelfTest, ALeagueAnsweringErrorsFailsEachEndpointButNotTheConnection) {
    RunningLeague league;
    ASSERT_EQ(http_post_json(league.url() + "/dev/mode", R"({"mode": "error"})", 5).status, 200);
    const ConnectionReport report = check_connection(league.url(), "ann");
    std::cout << report.text() << report.summary() << "\n";
    ASSERT_EQ(report.steps.size(), 8u);
    EXPECT_TRUE(report.steps[0].ok);
    EXPECT_TRUE(report.steps[1].ok);
    for (std::size_t i = 2; i < report.steps.size(); ++i) {
        EXPECT_FALSE(report.steps[i].ok) << report.steps[i].name;
        EXPECT_EQ(report.steps[i].detail, "HTTP 503") << report.steps[i].name;
    }
    EXPECT_EQ(report.summary().rfind("Connection self-test: 2 of 8 checks passed; failed: GET "
                                     "/config (HTTP 503), ",
                                     0),
              0u)
        << report.summary();
}

}  // namespace
}  // namespace velmora::test
