#include "status_harness.hpp"

#include "settings/config.hpp"
#include "ui/click_label.hpp"
#include "ui/theme.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

const std::string CHAT = "/ingest/ping/streamer";
const std::string PING = "/ingest/ping";
const QString ACTIVE = QStringLiteral("\u25CF Chat: Active");
const QString RECONNECTING = QStringLiteral("\u25CF Chat: reconnecting\u2026");

QString countdown_text(int n) {
    return QStringLiteral("\u25CF Chat: reconnecting\u2026 %1s \u2014 click here to reconnect now")
        .arg(n);
}

class ChatMonitor : public ::testing::Test {
protected:
    ScriptedServer server;
    AppHarness harness;

    ChatMonitor() {
        server.answer_json("/admin/season/active", {{"season", nullptr}});
        harness.options.chat_step = 1h;  // the countdown stands still unless a test moves it
    }

    std::unique_ptr<App> start(const std::string& login = "streamer") {
        return harness.make_app(Json{{"server_url", server.url()}, {"twitch_login", login}});
    }

    static int pending_timers(const App& app) {
        return int(app._chat_poll_job.pending()) + int(app._chat_tick_job.pending());
    }
};

TEST_F(ChatMonitor, ActiveShowsGreenAndPollsAgainAfterThePollPeriod) {
    server.answer_json(CHAT, {{"chat_active", true}});
    harness.options.chat_poll = 100ms;
    const auto app = start();
    app->_start_chat_monitor();

    ASSERT_TRUE(wait_until([&] { return app->_chat_lbl->text() == ACTIVE; }));
    EXPECT_TRUE(styled(app->_chat_lbl, theme::GREEN));
    EXPECT_FALSE(hand_cursor(app->_chat_lbl));
    EXPECT_FALSE(app->_chat_lbl->has_click());
    EXPECT_TRUE(app->_chat_poll_job.pending());
    EXPECT_EQ(pending_timers(*app), 1);

    ASSERT_TRUE(wait_until([&] { return server.count(CHAT) >= 3; }));
    EXPECT_EQ(app->_chat_lbl->text(), ACTIVE);
}

TEST_F(ChatMonitor, InactiveCountsDownFromThirtyWithAReconnectClick) {
    server.answer_json(CHAT, {{"chat_active", false}});
    const auto app = start();
    app->_start_chat_monitor();

    ASSERT_TRUE(wait_until([&] { return !app->_chat_lbl->text().isEmpty(); }));
    EXPECT_EQ(app->_chat_lbl->text(), countdown_text(30));
    EXPECT_TRUE(styled(app->_chat_lbl, theme::ACCENT));
    EXPECT_TRUE(hand_cursor(app->_chat_lbl));
    EXPECT_TRUE(app->_chat_lbl->has_click());
    EXPECT_EQ(app->_chat_remaining, 29);
    EXPECT_TRUE(app->_chat_tick_job.pending());
    EXPECT_EQ(pending_timers(*app), 1);

    app->_tick_chat();
    EXPECT_EQ(app->_chat_lbl->text(), countdown_text(29));

    // At the end the label keeps its last text and click while the next check runs.
    server.answer_json(CHAT, {{"chat_active", true}});
    app->_chat_remaining = 0;
    app->_tick_chat();
    EXPECT_EQ(app->_chat_lbl->text(), countdown_text(29));
    EXPECT_TRUE(app->_chat_lbl->has_click());
    ASSERT_TRUE(wait_until([&] { return app->_chat_lbl->text() == ACTIVE; }));
    EXPECT_EQ(server.count(CHAT), 2);
}

TEST_F(ChatMonitor, CountdownEndsInTheNextCheck) {
    server.answer_json(CHAT, {{"chat_active", false}});
    harness.options.chat_countdown = 3;
    harness.options.chat_step = 10ms;
    const auto app = start();
    app->_start_chat_monitor();
    ASSERT_TRUE(wait_until([&] { return server.count(CHAT) >= 3; }));
    EXPECT_LE(pending_timers(*app), 1);
}

struct ValueRow {
    const char* name;
    ScriptedServer::Answer answer;
    bool active;
};

// Rows print by name in test listings.
void PrintTo(const ValueRow& row, std::ostream* out) {
    *out << row.name;
}

class ChatValue : public ChatMonitor, public ::testing::WithParamInterface<ValueRow> {};

TEST_P(ChatValue, CountsByItsTruthValue) {
    server.answer(CHAT, GetParam().answer);
    const auto app = start();
    app->_start_chat_monitor();
    ASSERT_TRUE(wait_until([&] { return !app->_chat_lbl->text().isEmpty(); }));
    EXPECT_EQ(app->_chat_lbl->text(), GetParam().active ? ACTIVE : countdown_text(30));
}

INSTANTIATE_TEST_SUITE_P(
    Values, ChatValue,
    ::testing::Values(ValueRow{"true", {200, R"({"chat_active":true})"}, true},
                      ValueRow{"one", {200, R"({"chat_active":1})"}, true},
                      ValueRow{"text", {200, R"({"chat_active":"on"})"}, true},
                      ValueRow{"false", {200, R"({"chat_active":false})"}, false},
                      ValueRow{"zero", {200, R"({"chat_active":0})"}, false},
                      ValueRow{"empty_text", {200, R"({"chat_active":""})"}, false},
                      ValueRow{"null", {200, R"({"chat_active":null})"}, false},
                      ValueRow{"missing", {200, R"({"ok":true})"}, false},
                      ValueRow{"error_status_object", {500, R"({"detail":"x"})"}, false},
                      ValueRow{"html", {200, "<html></html>", "text/html"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatMonitor, NoAnswerAtAllCountsDown) {
    const auto app = start();
    cfg_set(app->cfg, "server_url", "http://127.0.0.1:1");
    app->_start_chat_monitor();
    ASSERT_TRUE(wait_until([&] { return !app->_chat_lbl->text().isEmpty(); }));
    EXPECT_EQ(app->_chat_lbl->text(), countdown_text(30));
}

TEST_F(ChatMonitor, ClickDuringCountdownPingsThenChecks) {
    server.answer_json(CHAT, {{"chat_active", false}});
    const auto gate = server.gate();
    server.handle(PING, [gate](const httplib::Request&) {
        gate->wait();
        return ScriptedServer::Answer{200, R"({"ok":true})"};
    });
    const auto app = start();
    app->_start_chat_monitor();
    ASSERT_TRUE(wait_until([&] { return app->_chat_lbl->text() == countdown_text(30); }));

    server.answer_json(CHAT, {{"chat_active", true}});
    left_click(app->_chat_lbl);
    EXPECT_EQ(app->_chat_lbl->text(), RECONNECTING);
    EXPECT_TRUE(styled(app->_chat_lbl, theme::ACCENT));
    EXPECT_FALSE(hand_cursor(app->_chat_lbl));
    EXPECT_TRUE(app->_chat_lbl->has_click());
    EXPECT_EQ(pending_timers(*app), 0);

    // A click while reconnecting asks again.
    ASSERT_TRUE(wait_until([&] { return server.count(PING) == 1; }));
    left_click(app->_chat_lbl);
    ASSERT_TRUE(wait_until([&] { return server.count(PING) == 2; }));
    EXPECT_EQ(server.count(CHAT), 1);  // each check waits for its ping

    gate->open();
    ASSERT_TRUE(wait_until([&] { return server.count(CHAT) == 3; }));
    ASSERT_TRUE(wait_until([&] { return app->_chat_lbl->text() == ACTIVE; }));
    for (const std::string& body : server.bodies(PING)) {
        EXPECT_EQ(parse_json(body), Json({{"streamer_username", "streamer"}}));
    }
    pump(100ms);
    EXPECT_EQ(pending_timers(*app), 1);
    EXPECT_FALSE(app->_chat_lbl->has_click());
}

TEST_F(ChatMonitor, TwoChecksInFlightAreAppliedInTheOrderTheyArrive) {
    // The first check is answered last: its "active" arrives after the second's "inactive".
    const auto gate = server.gate();
    auto calls = std::make_shared<std::atomic<int>>(0);
    server.handle(CHAT, [gate, calls](const httplib::Request&) {
        if (++*calls == 1) {
            gate->wait();
            return ScriptedServer::Answer{200, R"({"chat_active":true})"};
        }
        return ScriptedServer::Answer{200, R"({"chat_active":false})"};
    });
    const auto app = start();
    app->_start_chat_monitor();
    ASSERT_TRUE(wait_until([&] { return server.count(CHAT) == 1; }));
    app->_start_chat_monitor();  // a new watcher while the first check waits

    ASSERT_TRUE(wait_until([&] { return app->_chat_lbl->text() == countdown_text(30); }));
    EXPECT_TRUE(app->_chat_tick_job.pending());
    gate->open();
    ASSERT_TRUE(wait_until([&] { return app->_chat_lbl->text() == ACTIVE; }));
    EXPECT_TRUE(app->_chat_poll_job.pending());
    EXPECT_EQ(pending_timers(*app), 1);
}

TEST_F(ChatMonitor, NothingIsAskedBeforeAWatcherOrWithoutALogin) {
    server.answer_json(CHAT, {{"chat_active", true}});
    harness.options.first_watcher_delay = 1ms;  // no save folder: no watcher starts
    const auto app = start();
    pump(200ms);
    EXPECT_TRUE(app->_chat_lbl->text().isEmpty());

    cfg_set(app->cfg, "twitch_login", "");
    app->_start_chat_monitor();
    pump(200ms);
    EXPECT_TRUE(app->_chat_lbl->text().isEmpty());
    app->_chat_reconnect_now();
    pump(200ms);
    EXPECT_EQ(server.count(CHAT), 0);
    EXPECT_EQ(server.count(PING), 0);
}

}  // namespace
}  // namespace velmora::test
