#include "app_harness.hpp"
#include "ui/click_label.hpp"
#include "ui/qt_text.hpp"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPushButton>

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

QColor text_colour(QWidget* widget) {
    widget->ensurePolished();
    return widget->palette().color(widget->foregroundRole());
}

const QString NOT_FOUND = QStringLiteral(
    "Couldn't auto-find the save folder. Click Browse and pick the folder that contains "
    "LastSeasonRace.csv (usually under %LOCALAPPDATA%\\MarblesOnStream\\Saved\\SaveGames).");

// --- Browse -------------------------------------------------------------------------------

TEST(Browse, StoresWritesAndShowsTheChosenFolder) {
    Harness h;
    auto app = h.make_app(Json::object());
    h.chooser_answer = QStringLiteral("/games/My Saves");
    app->_browse_btn->click();
    EXPECT_EQ(h.chooser_calls, 1);
    EXPECT_EQ(h.chooser_title, QStringLiteral("Select MarblesOnStream save folder"));
    EXPECT_EQ(h.chooser_parent, app.get());
    EXPECT_EQ(cfg_text(load_cfg(h.config_path), "save_folder"), "/games/My Saves");
    EXPECT_EQ(app->_folder_lbl->text(), QStringLiteral("/games/My Saves"));
    EXPECT_EQ(text_colour(app->_folder_lbl), QColor("#e2e2e2"));
    // Nobody signed in: no watcher, nothing logged.
    EXPECT_FALSE(app->watcher);
    EXPECT_EQ(log_lines(*app), std::vector<QString>{QString()});
}

TEST(Browse, CancelChangesNothing) {
    Harness h;
    auto app = h.make_app(Json{{"save_folder", "/old"}});
    const std::string before = file_text(h.config_path);
    h.chooser_answer.clear();
    app->_browse_folder();
    EXPECT_EQ(file_text(h.config_path), before);
    EXPECT_EQ(app->_folder_lbl->text(), QStringLiteral("/old"));
}

TEST(Browse, RestartsTheWatcherOnTheNewFolderWhenSignedIn) {
    Harness h;
    auto app = h.make_app(Json{{"save_folder", "/old"}, {"twitch_login", "ann"}});
    ASSERT_TRUE(wait_until([&] { return app->watcher != nullptr; }));
    const auto first = app->watcher;
    h.chooser_answer = QStringLiteral("/new/Folder");
    app->_browse_folder();
    ASSERT_TRUE(app->watcher);
    EXPECT_NE(app->watcher, first);
    EXPECT_EQ(app->watcher->folder, std::filesystem::path("/new/Folder"));
    EXPECT_EQ(log_lines(*app).front(),
              QStringLiteral("Watching ") + native_separators("/new/Folder"));
}

// --- Auto Find ----------------------------------------------------------------------------

TEST(AutoFind, RunsOnAWorkerAndStoresTheFoundFolder) {
    Harness h;
    auto gate = std::make_shared<Gate>();
    const auto found = h.dir / "found" / "SaveGames";
    h.search = [gate, found] {
        gate->wait();
        return SearchResult{found, std::nullopt};
    };
    auto app = h.make_app(Json::object());
    EXPECT_EQ(app->_autofind_btn->text(), QStringLiteral("Auto Find Save Folder"));

    app->_autofind_btn->click();
    ASSERT_TRUE(wait_until([&] { return gate->waiting(); }));
    // The window keeps running while the search waits.
    EXPECT_FALSE(app->_autofind_btn->isEnabled());
    EXPECT_EQ(app->_autofind_btn->text(), QStringLiteral("Searching\u2026"));
    EXPECT_EQ(log_lines(*app).front(),
              QStringLiteral("Searching for your MarblesOnStream save folder\u2026"));
    EXPECT_TRUE(app->_browse_btn->isEnabled());

    gate->open();
    ASSERT_TRUE(wait_until([&] { return app->_autofind_btn->isEnabled(); }));
    const QString text = native_separators(path_qtext(found));
    EXPECT_EQ(app->_autofind_btn->text(), QStringLiteral("Auto Find"));
    EXPECT_EQ(cfg_text(load_cfg(h.config_path), "save_folder"), utf8(text));
    EXPECT_EQ(app->_folder_lbl->text(), text);
    EXPECT_EQ(log_lines(*app).front(), QStringLiteral("Found save folder: ") + text);
    EXPECT_FALSE(app->watcher);  // nobody signed in
}

TEST(AutoFind, NothingFoundOrAnErrorLeaveTheSettingsAlone) {
    const struct {
        const char* name;
        SearchResult result;
        std::vector<QString> top_lines;
    } cases[] = {
        {"nothing found", SearchResult{}, {NOT_FOUND}},
        {"search error",
         SearchResult{std::nullopt, std::string("Access is denied")},
         {NOT_FOUND, QStringLiteral("Auto-find error: Access is denied")}},
        {"error with a folder",
         SearchResult{std::filesystem::path("/x"), std::string("boom")},
         {NOT_FOUND, QStringLiteral("Auto-find error: boom")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const SearchResult result = c.result;
        h.search = [result] { return result; };
        auto app = h.make_app(Json{{"save_folder", "/old"}});
        const std::string before = file_text(h.config_path);
        app->_auto_find_folder();
        ASSERT_TRUE(wait_until([&] { return app->_autofind_btn->isEnabled(); }));
        const auto lines = log_lines(*app);
        ASSERT_GE(lines.size(), c.top_lines.size());
        for (std::size_t i = 0; i < c.top_lines.size(); ++i) EXPECT_EQ(lines[i], c.top_lines[i]);
        EXPECT_EQ(app->_autofind_btn->text(), QStringLiteral("Auto Find"));
        EXPECT_EQ(app->_folder_lbl->text(), QStringLiteral("/old"));
        EXPECT_EQ(file_text(h.config_path), before);
    }
}

TEST(AutoFind, AFoundFolderReplacesOneChosenDuringTheSearch) {
    Harness h;
    auto gate = std::make_shared<Gate>();
    h.search = [gate] {
        gate->wait();
        return SearchResult{std::filesystem::path("/found"), std::nullopt};
    };
    auto app = h.make_app(Json{{"twitch_login", "ann"}});
    app->_auto_find_folder();
    ASSERT_TRUE(wait_until([&] { return gate->waiting(); }));
    h.chooser_answer = QStringLiteral("/chosen");
    app->_browse_folder();
    EXPECT_EQ(app->watcher->folder, std::filesystem::path("/chosen"));
    gate->open();
    ASSERT_TRUE(wait_until([&] { return app->_autofind_btn->isEnabled(); }));
    EXPECT_EQ(app->_folder_lbl->text(), native_separators("/found"));
    EXPECT_EQ(cfg_text(load_cfg(h.config_path), "save_folder"), utf8(native_separators("/found")));
    EXPECT_EQ(app->watcher->folder, std::filesystem::path(utf8(native_separators("/found"))));
}

// --- Sign-in ------------------------------------------------------------------------------

TEST(SignIn, SuccessStoresShowsAndStartsTheWatcher) {
    Harness h;
    auto gate = std::make_shared<Gate>();
    h.sign_in->gate = gate;
    h.sign_in->account = TwitchAccount{"ann_login", "Ann <b>D</b>"};
    auto app = h.make_app(Json{{"save_folder", "/x"}});

    app->_login_btn->click();
    ASSERT_TRUE(wait_until([&] { return gate->waiting(); }));
    EXPECT_FALSE(app->_login_btn->isEnabled());
    EXPECT_EQ(app->_login_btn->text(), QStringLiteral("Opening browser\u2026"));
    // The browser was asked for through the window, while the sign-in waits.
    ASSERT_TRUE(wait_until([&] { return !h.opened.empty(); }));
    EXPECT_EQ(h.opened.front().toString(), qtext(h.sign_in->browser_url));

    gate->open();
    ASSERT_TRUE(wait_until([&] { return app->_login_btn->isEnabled(); }));
    EXPECT_EQ(h.sign_in->asked_server, h.server);
    EXPECT_EQ(app->_login_btn->text(), QStringLiteral("Switch Account"));
    EXPECT_EQ(app->_account_lbl->text(), QStringLiteral("Ann <b>D</b>"));
    EXPECT_EQ(text_colour(app->_account_lbl), QColor("#4caf7d"));
    const Json saved = load_cfg(h.config_path);
    EXPECT_EQ(cfg_text(saved, "twitch_login"), "ann_login");
    EXPECT_EQ(cfg_text(saved, "twitch_display"), "Ann <b>D</b>");
    std::vector<std::string> keys;
    for (const auto& item : saved.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"save_folder", "server_url", "twitch_login",
                                              "twitch_display"}));
    // The watcher's own lines may already stand above these two.
    const auto lines = log_lines(*app);
    const auto logged_in = std::find(lines.begin(), lines.end(), "Logged in as Ann <b>D</b>");
    ASSERT_NE(logged_in, lines.begin());
    ASSERT_NE(logged_in, lines.end());
    EXPECT_EQ(*(logged_in - 1), QStringLiteral("Watching ") + native_separators("/x"));
    ASSERT_TRUE(app->watcher);
    EXPECT_EQ(app->watcher->username, "ann_login");
}

TEST(SignIn, SwitchingAccountsReplacesTheWatcher) {
    Harness h;
    h.sign_in->account = TwitchAccount{"bob", "Bob"};
    auto app =
        h.make_app(Json{{"save_folder", "/x"}, {"twitch_login", "ann"}, {"twitch_display", "Ann"}});
    ASSERT_TRUE(wait_until([&] { return app->watcher != nullptr; }));
    const auto first = app->watcher;
    app->_do_login();
    ASSERT_TRUE(wait_until([&] { return app->_login_btn->isEnabled(); }));
    EXPECT_EQ(app->watcher->username, "bob");
    EXPECT_NE(app->watcher, first);
    EXPECT_EQ(app->_account_lbl->text(), QStringLiteral("Bob"));
    EXPECT_EQ(cfg_text(load_cfg(h.config_path), "twitch_login"), "bob");
}

TEST(SignIn, FailuresKeepThePreviousAccount) {
    const struct {
        const char* name;
        std::string client_id;
        QString message;
        int logins;
    } cases[] = {
        {"server unreachable", "",
         QStringLiteral("Cannot reach server to get config. Is the server running?"), 0},
        {"sign-in failed", "cid", QStringLiteral("Login failed or was cancelled."), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.sign_in->client_id = c.client_id;
        h.sign_in->account.reset();
        auto app = h.make_app(Json{{"twitch_login", "ann"}, {"twitch_display", "Ann"}});
        const std::string before = file_text(h.config_path);
        app->_do_login();
        ASSERT_TRUE(wait_until([&] { return app->_login_btn->isEnabled(); }));
        EXPECT_EQ(app->_login_btn->text(), QStringLiteral("Login with Twitch"));
        EXPECT_EQ(log_lines(*app).front(), c.message);
        EXPECT_EQ(app->_account_lbl->text(), QStringLiteral("Ann"));
        EXPECT_EQ(file_text(h.config_path), before);
        EXPECT_EQ(h.sign_in->logins.load(), c.logins);
        EXPECT_EQ(h.opened.size(), static_cast<std::size_t>(c.logins));
    }
}

TEST(SignIn, ClosingCancelsAWaitingSignIn) {
    Harness h;
    h.sign_in->gate = std::make_shared<Gate>();
    h.sign_in->account = TwitchAccount{"ann", "Ann"};
    auto app = h.make_app(Json::object());
    app->_do_login();
    ASSERT_TRUE(wait_until([&] { return h.sign_in->gate->waiting(); }));
    const auto lines = log_lines(*app);
    app->close();
    EXPECT_TRUE(h.sign_in->cancelled);
    pump(std::chrono::milliseconds(50));
    EXPECT_EQ(log_lines(*app), lines);  // the late result is dropped
    EXPECT_EQ(cfg_text(load_cfg(h.config_path), "twitch_login"), "");
}

// --- Browser addresses --------------------------------------------------------------------

TEST(Dashboard, OpensTheServerAddressOnlyWhenItIsHttpWithAHost) {
    const struct {
        const char* server;
        const char* opened;  // nullptr: nothing opened
    } cases[] = {
        {"http://127.0.0.1:1/", "http://127.0.0.1:1/"},
        {"HTTPS://127.0.0.1:1/league", "https://127.0.0.1:1/league"},
        {"http://127.0.0.1:1/league table|2026", "http://127.0.0.1:1/league%20table%7C2026"},
        {"https://127.0.0.1:1/a%20b?x=1 2", "https://127.0.0.1:1/a%20b?x=1%202"},
        {"http:///no-host", nullptr},
        {"ftp://127.0.0.1:1/", nullptr},
        {"file:///etc/passwd", nullptr},
        {"javascript:alert(1)", nullptr},
        {"127.0.0.1:1", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        Harness h;
        auto app = h.make_app(Json{{"server_url", c.server}});
        app->_dashboard_btn->click();
        app->_token_warn->show();
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(app->_token_warn, &press);
        if (c.opened == nullptr) {
            EXPECT_TRUE(h.opened.empty());
        } else {
            ASSERT_EQ(h.opened.size(), 2u);
            EXPECT_EQ(h.opened[0].toString(QUrl::FullyEncoded), QString::fromLatin1(c.opened));
            EXPECT_EQ(h.opened[1], h.opened[0]);
        }
    }
}

TEST(UpdateNotice, ClickOpensTheDownloadPageOfTheCurrentServer) {
    Harness h;
    auto app = h.make_app(Json{{"server_url", "http://127.0.0.1:1/"}});
    cfg_set(app->cfg, "server_url", "http://127.0.0.1:2//");  // read at the click
    app->_update_warn->show();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(app->_update_warn, &press);
    ASSERT_EQ(h.opened.size(), 1u);
    EXPECT_EQ(h.opened[0].toString(), QStringLiteral("http://127.0.0.1:2/companion/download/exe"));
}

TEST(OpenFolder, OpensTheProgramFolder) {
    Harness h;
    auto app = h.make_app(Json::object());
    app->_open_folder_btn->click();
    ASSERT_EQ(h.opened.size(), 1u);
    EXPECT_EQ(h.opened[0], QUrl::fromLocalFile(path_qtext(h.program)));
}

}  // namespace
}  // namespace velmora::test
