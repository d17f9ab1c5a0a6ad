#include "settings/program_version.hpp"
#include "status_harness.hpp"

#include "ui/click_label.hpp"
#include "ui/theme.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

const std::string SETTINGS = "/streamer/settings/streamer";
const std::string VERSION_PATH = "/companion/version";
const QString LINK_WARNING = QStringLiteral(
    "\u26A0 Broadcaster account not linked \u2014 race results & chat won't post. Click here "
    "to open Dashboard \u2192");
const QString LINK_LOG = QStringLiteral(
    "\u26A0 Chat/IRC features not active \u2014 link your broadcaster account on the dashboard "
    "(Config \u2192 Chat Settings).");

QString update_text(const QString& version) {
    return QStringLiteral("\u2191 Update available (v%1) \u2014 click to download").arg(version);
}

class Notices : public ::testing::Test {
protected:
    ScriptedServer server;
    AppHarness harness;
    std::unique_ptr<App> app;
    std::shared_ptr<AppChannel> channel;

    Notices() {
        server.answer_json("/admin/season/active", {{"season", nullptr}});
        server.answer_json(VERSION_PATH, {{"version", VELMORA_PROGRAM_VERSION}});
    }
    ~Notices() override {
        if (channel) channel->detach();
    }

    void start(const std::string& server_url) {
        app = harness.make_app(Json{{"server_url", server_url},
                                    {"save_folder", harness.save_folder().string()},
                                    {"twitch_login", "streamer"}});
        channel = std::make_shared<AppChannel>(app.get());
    }
    void start() { start(server.url()); }

    // One link check run to its end on this thread; then its posted calls are applied.
    void check_link(const std::string& login = "streamer") {
        App::_check_token_linked(login, server.url(), channel);
        pump(50ms);
    }
    void check_update(const std::string& server_url) {
        App::_check_for_update(server_url, channel);
        pump(50ms);
    }
};

TEST_F(Notices, EveryWatcherStartChecksTheLinkAndWarnsWhileNotLinked) {
    server.answer_json(SETTINGS, {{"token_linked", false}});
    start();
    app->_start_watcher();
    ASSERT_TRUE(wait_until([&] { return count_of(log_text(*app), LINK_LOG) == 1; }));
    EXPECT_TRUE(app->_token_warn->isVisibleTo(app.get()));
    EXPECT_EQ(app->_token_warn->text(), LINK_WARNING);

    app->_start_watcher();
    ASSERT_TRUE(wait_until([&] { return count_of(log_text(*app), LINK_LOG) == 2; }));
    EXPECT_TRUE(app->_token_warn->isVisibleTo(app.get()));

    server.answer_json(SETTINGS, {{"token_linked", true}});
    app->_start_watcher();
    ASSERT_TRUE(wait_until([&] { return !app->_token_warn->isVisibleTo(app.get()); }));
    EXPECT_EQ(server.count(SETTINGS), 3);
    EXPECT_EQ(count_of(log_text(*app), LINK_LOG), 2);
}

struct LinkRow {
    const char* name;
    ScriptedServer::Answer answer;
    int shown;  // 1 shown, 0 hidden, -1 left as it was
};

// Rows print by name in test listings.
void PrintTo(const LinkRow& row, std::ostream* out) {
    *out << row.name;
}

class LinkAnswer : public Notices, public ::testing::WithParamInterface<LinkRow> {};

TEST_P(LinkAnswer, SetsTheWarningFromEitherState) {
    server.answer(SETTINGS, GetParam().answer);
    start();
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "shown before" : "hidden before");
        app->_set_token_warn(before);
        const int logged = count_of(log_text(*app), LINK_LOG);
        check_link();
        const bool expected = GetParam().shown < 0 ? before : GetParam().shown == 1;
        EXPECT_EQ(app->_token_warn->isVisibleTo(app.get()), expected);
        EXPECT_EQ(count_of(log_text(*app), LINK_LOG), logged + (GetParam().shown == 1 ? 1 : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LinkAnswer,
    ::testing::Values(LinkRow{"linked", {200, R"({"token_linked":true})"}, 0},
                      LinkRow{"not_linked", {200, R"({"token_linked":false})"}, 1},
                      LinkRow{"absent_under_error_status", {404, R"({"detail":"x"})"}, 1},
                      LinkRow{"html_page", {200, "<html></html>", "text/html"}, -1},
                      LinkRow{"no_route", {404, "", "text/plain"}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Notices, UnreachableServerOrNoLoginLeavesTheWarningAlone) {
    start();
    app->_set_token_warn(true);
    App::_check_token_linked("streamer", "http://127.0.0.1:1", channel);
    pump(50ms);
    EXPECT_TRUE(app->_token_warn->isVisibleTo(app.get()));

    check_link("");
    EXPECT_EQ(server.count(SETTINGS), 0);
    EXPECT_FALSE(log_text(*app).contains(LINK_LOG));
}

TEST_F(Notices, UpdateCheckRunsOnceAtStartUp) {
    server.answer_json(VERSION_PATH, {{"version", "0.5.7.0"}});
    start();
    ASSERT_TRUE(wait_until([&] { return app->_update_warn->isVisibleTo(app.get()); }));
    EXPECT_EQ(app->_update_warn->text(), update_text(QStringLiteral("0.5.7.0")));
    pump(200ms);
    EXPECT_EQ(server.count(VERSION_PATH), 1);
}

struct VersionRow {
    const char* name;
    const char* body;
    const char* shown;  // the version in the notice; nullptr: no notice
};

// Rows print by name in test listings.
void PrintTo(const VersionRow& row, std::ostream* out) {
    *out << row.name;
}

class OfferedVersion : public Notices, public ::testing::WithParamInterface<VersionRow> {};

TEST_P(OfferedVersion, ShowsTheNoticeForAnyOtherText) {
    start();
    pump(100ms);  // the start-up check saw the program's own version
    server.answer(VERSION_PATH, {200, GetParam().body});
    check_update(server.url());
    if (GetParam().shown == nullptr) {
        EXPECT_FALSE(app->_update_warn->isVisibleTo(app.get()));
    } else {
        EXPECT_TRUE(app->_update_warn->isVisibleTo(app.get()));
        EXPECT_EQ(app->_update_warn->text(), update_text(QString::fromUtf8(GetParam().shown)));
        EXPECT_EQ(app->_update_warn->textFormat(), Qt::PlainText);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, OfferedVersion,
    ::testing::Values(VersionRow{"same", R"({"version":")" VELMORA_PROGRAM_VERSION R"("})",
                                 nullptr},
                      VersionRow{"older", R"({"version":"0.5.5.0"})", "0.5.5.0"},
                      VersionRow{"fewer_parts", R"({"version":"0.5.6"})", "0.5.6"},
                      VersionRow{"empty", R"({"version":""})", nullptr},
                      VersionRow{"absent", R"({"latest":"9"})", nullptr},
                      VersionRow{"markup", R"({"version":"<b>1.0</b>"})", "<b>1.0</b>"},
                      VersionRow{"not_json", "<html></html>", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Notices, BothNoticesStackWithoutAGapAndOpenTheirPages) {
    start(server.url() + "/");
    app->show();
    check_update(server.url());  // nothing offered yet
    server.answer_json(VERSION_PATH, {{"version", "0.5.5.0"}});
    check_update(server.url());
    pump(50ms);
    EXPECT_EQ(app->_update_warn->y(), 0);  // alone, at the top of the frame

    app->_set_token_warn(true);
    pump(50ms);
    const QRect warn = app->_token_warn->geometry();
    const QRect update = app->_update_warn->geometry();
    EXPECT_EQ(warn.top(), 0);
    EXPECT_GT(update.top(), warn.bottom());
    EXPECT_EQ(warn.width(), app->_notices->width());
    EXPECT_EQ(update.width(), app->_notices->width());

    left_click(app->_update_warn);
    left_click(app->_token_warn);
    ASSERT_EQ(harness.opened().size(), 2u);
    EXPECT_EQ(harness.opened()[0].toString(),
              QString::fromStdString(server.url() + "/companion/download/exe"));
    EXPECT_EQ(harness.opened()[1].toString(), QString::fromStdString(server.url() + "/"));
}

}  // namespace
}  // namespace velmora::test
