#include "status_harness.hpp"

#include "ui/click_label.hpp"
#include "ui/theme.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <QPlainTextEdit>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

const std::string SEASON = "/admin/season/active";
const QString OUTAGE = QStringLiteral("\u26A0 Can't reach server");
const QString BACK = QStringLiteral("Reconnected to server.");

class ServerStatus : public ::testing::Test {
protected:
    ScriptedServer server;
    AppHarness harness;

    std::unique_ptr<App> start(const Json& cfg) { return harness.make_app(cfg); }
    std::unique_ptr<App> start() { return start(Json{{"server_url", server.url()}}); }

    static bool counting_down(const App& app) {
        return app._status_lbl->text().startsWith(QStringLiteral("Reconnecting\u2026"));
    }
    static bool connected(const App& app) { return app._was_connected == true; }
};

TEST_F(ServerStatus, OutageShowsTheRedCountdownFromTwentyAndLogsOnce) {
    server.answer(SEASON, {502, "<html><body>Bad Gateway</body></html>", "text/html"});
    harness.options.reconnect_step = 1h;  // the countdown stands still at its first step
    const auto app = start();

    ASSERT_TRUE(wait_until([&] { return counting_down(*app); }));
    EXPECT_EQ(app->_status_lbl->text(), QStringLiteral("Reconnecting\u2026 20s"));
    EXPECT_TRUE(styled(app->_status_lbl, theme::RED));
    EXPECT_TRUE(styled(app->_status_dot, theme::RED));
    EXPECT_EQ(app->_reconnect_remaining, 19);
    EXPECT_TRUE(app->_retry_job.pending());
    EXPECT_EQ(app->_was_connected, false);
    for (const ClickLabel* label : {app->_status_lbl, app->_status_dot}) {
        EXPECT_TRUE(hand_cursor(label));
        EXPECT_TRUE(label->has_click());
    }
    EXPECT_EQ(count_of(log_text(*app), OUTAGE), 1);
    EXPECT_TRUE(log_text(*app).contains(QStringLiteral(
        "\u26A0 Can't reach server \u2014 auto-retrying every 20s. Click the status indicator "
        "(top-right) to retry now.")));

    // One step counts down by one, and the step after 1 checks again.
    app->_tick_reconnect();
    EXPECT_EQ(app->_status_lbl->text(), QStringLiteral("Reconnecting\u2026 19s"));
    app->_reconnect_remaining = 0;
    app->_tick_reconnect();
    ASSERT_TRUE(wait_until([&] { return server.count(SEASON) == 2 && !app->_connect_in_flight; }));
    EXPECT_EQ(app->_status_lbl->text(), QStringLiteral("Reconnecting\u2026 20s"));
    EXPECT_EQ(count_of(log_text(*app), OUTAGE), 1);
}

TEST_F(ServerStatus, LaterFailuresRestartTheCountdownWithoutLoggingAgain) {
    server.answer(SEASON, {200, "not json", "text/plain"});
    harness.options.retry_seconds = 2;
    harness.options.reconnect_step = 5ms;
    const auto app = start();

    ASSERT_TRUE(wait_until([&] { return server.count(SEASON) >= 4; }));
    EXPECT_EQ(count_of(log_text(*app), OUTAGE), 1);
    EXPECT_FALSE(log_text(*app).contains(BACK));
}

TEST_F(ServerStatus, ServerBackShowsTheSeasonLogsOnceAndStopsBeingClickable) {
    server.answer(SEASON, {503, "", "text/plain"});
    harness.options.retry_seconds = 1;
    harness.options.reconnect_step = 20ms;
    const auto app = start();
    ASSERT_TRUE(wait_until([&] { return counting_down(*app); }));

    server.answer_json(SEASON, {{"season", {{"id", 4}, {"name", "<b>Spring</b> League"}}}});
    ASSERT_TRUE(wait_until([&] { return connected(*app); }));
    EXPECT_EQ(app->_status_lbl->text(), QStringLiteral("<b>Spring</b> League"));
    EXPECT_EQ(app->_status_lbl->textFormat(), Qt::PlainText);
    EXPECT_TRUE(styled(app->_status_lbl, theme::GREEN));
    EXPECT_TRUE(styled(app->_status_dot, theme::GREEN));
    for (const ClickLabel* label : {app->_status_lbl, app->_status_dot}) {
        EXPECT_FALSE(hand_cursor(label));
        EXPECT_FALSE(label->has_click());
    }
    EXPECT_FALSE(app->_retry_job.pending());

    // No further check after a success; a click does nothing.
    const int checks = server.count(SEASON);
    left_click(app->_status_lbl);
    pump(200ms);
    EXPECT_EQ(server.count(SEASON), checks);
    EXPECT_EQ(count_of(log_text(*app), BACK), 1);
    EXPECT_EQ(count_of(log_text(*app), OUTAGE), 1);
}

TEST_F(ServerStatus, FirstSuccessLogsNothing) {
    server.answer_json(SEASON, {{"season", {{"name", "Winter"}}}});
    const auto app = start();
    ASSERT_TRUE(wait_until([&] { return connected(*app); }));
    EXPECT_EQ(app->_status_lbl->text(), QStringLiteral("Winter"));
    EXPECT_FALSE(log_text(*app).contains(BACK));
    EXPECT_FALSE(log_text(*app).contains(OUTAGE));
}

// What one answer of the server makes of the status; the HTTP status is never looked at.
struct AnswerRow {
    const char* name;
    ScriptedServer::Answer answer;
    bool ok;
    const char* label;  // when ok
};

// Rows print by name in test listings.
void PrintTo(const AnswerRow& row, std::ostream* out) {
    *out << row.name;
}

class ServerAnswer : public ServerStatus, public ::testing::WithParamInterface<AnswerRow> {};

TEST_P(ServerAnswer, DecidesTheStatus) {
    server.answer(SEASON, GetParam().answer);
    harness.options.reconnect_step = 1h;
    const auto app = start();
    ASSERT_TRUE(wait_until([&] { return app->_was_connected.has_value(); }));
    if (GetParam().ok) {
        EXPECT_TRUE(connected(*app));
        EXPECT_EQ(app->_status_lbl->text(), QString::fromUtf8(GetParam().label));
    } else {
        EXPECT_EQ(app->_status_lbl->text(), QStringLiteral("Reconnecting\u2026 20s"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ServerAnswer,
    ::testing::Values(
        AnswerRow{"error_status_object_without_season",
                  {500, R"({"detail":"down"})"},
                  true,
                  "No active season"},
        AnswerRow{"null_season", {200, R"({"season":null})"}, true, "No active season"},
        AnswerRow{"empty_object_season", {200, R"({"season":{}})"}, true, "No active season"},
        AnswerRow{"html_page", {200, "<html><body>hi</body></html>", "text/html"}, false, ""},
        AnswerRow{"season_without_name", {200, R"({"season":{"id":1}})"}, false, ""},
        AnswerRow{"season_as_text", {200, R"({"season":"Winter"})"}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerStatus, EmptyServerAddressFailsEveryCheck) {
    harness.options.reconnect_step = 1h;
    const auto app = start(Json{{"server_url", ""}});
    ASSERT_TRUE(wait_until([&] { return counting_down(*app); }));
    EXPECT_EQ(app->_was_connected, false);
    EXPECT_EQ(count_of(log_text(*app), OUTAGE), 1);
}

TEST_F(ServerStatus, ClickDuringCountdownChecksAtOnceAndClickDuringACheckStartsNoOther) {
    server.answer(SEASON, {404, "", "text/plain"});
    harness.options.reconnect_step = 1h;
    const auto app = start();
    ASSERT_TRUE(wait_until([&] { return counting_down(*app); }));
    app->_tick_reconnect();
    ASSERT_EQ(app->_status_lbl->text(), QStringLiteral("Reconnecting\u2026 19s"));

    // A failed check from a click restarts at 20 and logs nothing.
    left_click(app->_status_dot);
    EXPECT_FALSE(app->_retry_job.pending());
    ASSERT_TRUE(wait_until([&] { return server.count(SEASON) == 2 && app->_retry_job.pending(); }));
    EXPECT_EQ(app->_status_lbl->text(), QStringLiteral("Reconnecting\u2026 20s"));
    EXPECT_EQ(count_of(log_text(*app), OUTAGE), 1);

    // The window keeps running while a check waits, and more clicks start nothing.
    const auto gate = server.gate();
    server.handle(SEASON, [gate](const httplib::Request&) {
        gate->wait();
        return ScriptedServer::Answer{200, R"({"season":{"name":"Late"}})"};
    });
    left_click(app->_status_lbl);
    ASSERT_TRUE(wait_until([&] { return server.count(SEASON) == 3; }));
    left_click(app->_status_lbl);
    left_click(app->_status_dot);
    pump(300ms);
    EXPECT_EQ(server.count(SEASON), 3);
    EXPECT_TRUE(app->_connect_in_flight);

    gate->open();
    ASSERT_TRUE(wait_until([&] { return connected(*app); }));
    EXPECT_EQ(app->_status_lbl->text(), QStringLiteral("Late"));
    EXPECT_EQ(count_of(log_text(*app), BACK), 1);
}

TEST_F(ServerStatus, AnswerArrivingAfterTheWindowIsGoneIsDropped) {
    const auto gate = server.gate();
    server.handle(SEASON, [gate](const httplib::Request&) {
        gate->wait();
        return ScriptedServer::Answer{200, R"({"season":null})"};
    });
    auto app = start();
    ASSERT_TRUE(wait_until([&] { return server.count(SEASON) == 1; }));
    app->close();
    app.reset();
    gate->open();
    pump(300ms);  // a call posted to the destroyed window must not run
}

}  // namespace
}  // namespace velmora::test
