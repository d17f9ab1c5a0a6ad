#include "app_harness.hpp"
#include "settings/config.hpp"
#include "settings/json_text.hpp"
#include "settings/program_version.hpp"
#include "support/local_server.hpp"
#include "ui/click_label.hpp"
#include "ui/qt_text.hpp"

#include <QPushButton>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::test {
namespace {

QColor text_colour(QWidget* widget) {
    widget->ensurePolished();
    return widget->palette().color(widget->foregroundRole());
}

const QColor GREEN("#4caf7d"), MUTED("#666666"), TEXT_COLOUR("#e2e2e2");

struct StartCase {
    const char* name;
    Json saved;            // the server address is added
    bool default_exists;   // the game's default save folder exists
    QString folder_label;  // "" here: the default folder's native text
    QString account_label;
    QString login_button;
    bool watcher_due;  // the first watcher start is scheduled
};

TEST(StartUp, SavedStateDecidesLabelsAndTheFirstWatcherStart) {
    const std::vector<StartCase> cases = {
        {"nothing saved, no game", Json::object(), false, "Detecting\u2026", "Not logged in",
         "Login with Twitch", false},
        {"nothing saved, game installed", Json::object(), true, "", "Not logged in",
         "Login with Twitch", false},
        {"login, folder and name",
         Json{{"save_folder", "/games/saves"}, {"twitch_login", "ann"}, {"twitch_display", "Ann"}},
         false, "/games/saves", "Ann", "Switch Account", true},
        {"name without login", Json{{"save_folder", "/games/saves"}, {"twitch_display", "Ann"}},
         false, "/games/saves", "Ann", "Switch Account", false},
        {"login without any folder", Json{{"twitch_login", "ann"}}, false, "Detecting\u2026",
         "Not logged in", "Login with Twitch", false},
        {"login and the default folder", Json{{"twitch_login", "ann"}}, true, "", "Not logged in",
         "Login with Twitch", true},
        {"empty saved folder counts as none", Json{{"save_folder", ""}, {"twitch_login", "ann"}},
         false, "Detecting\u2026", "Not logged in", "Login with Twitch", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.default_exists) std::filesystem::create_directories(h.default_save);
        AppOptions options = h.options();
        options.first_watcher_delay = std::chrono::hours(1);
        h.save_settings(c.saved);
        App app(options);

        const QString expected_folder = c.folder_label.isEmpty()
                                            ? native_separators(path_qtext(h.default_save))
                                            : c.folder_label;
        EXPECT_EQ(app._folder_lbl->text(), expected_folder);
        EXPECT_EQ(text_colour(app._folder_lbl),
                  expected_folder == QStringLiteral("Detecting\u2026") ? MUTED : TEXT_COLOUR);
        EXPECT_EQ(app._account_lbl->text(), c.account_label);
        EXPECT_EQ(text_colour(app._account_lbl),
                  c.account_label == QStringLiteral("Not logged in") ? MUTED : GREEN);
        EXPECT_EQ(app._login_btn->text(), c.login_button);
        EXPECT_TRUE(app._first_check_job.pending());
        EXPECT_EQ(app._first_watch_job.pending(), c.watcher_due);
        EXPECT_FALSE(app.watcher);
    }
}

TEST(StartUp, DefaultDelaysAre200And500Milliseconds) {
    Harness h;
    AppOptions options = h.options();
    options.first_check_delay = AppOptions{}.first_check_delay;
    options.first_watcher_delay = AppOptions{}.first_watcher_delay;
    h.save_settings(Json{{"save_folder", "/x"}, {"twitch_login", "ann"}});
    App app(options);
    EXPECT_EQ(app._first_check_job.interval_ms(), 200);
    EXPECT_EQ(app._first_watch_job.interval_ms(), 500);
    app._on_close();
    EXPECT_FALSE(app._first_check_job.pending());
    EXPECT_FALSE(app._first_watch_job.pending());
}

TEST(StartUp, SavedLoginAndFolderStartTheWatcher) {
    Harness h;
    const auto folder = h.dir / "saves" / "SaveGames";
    std::filesystem::create_directories(folder);
    auto app = h.make_app(Json{{"save_folder", utf8(path_qtext(folder))}, {"twitch_login", "ann"}});
    ASSERT_TRUE(wait_until([&] { return app->watcher != nullptr; }));
    EXPECT_EQ(app->watcher->folder, folder);
    EXPECT_EQ(app->watcher->username, "ann");
    EXPECT_EQ(app->watcher->server_url, h.server);
    EXPECT_EQ(app->_watch_lbl->text(), QStringLiteral("\u25CF Watching SaveGames"));
    EXPECT_EQ(text_colour(app->_watch_lbl), GREEN);
    const auto lines = log_lines(*app);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        QStringLiteral("Watching ") + native_separators(path_qtext(folder))),
              lines.end());
}

TEST(StartUp, WatcherOnTheDefaultFolderWhenNoneIsSaved) {
    Harness h;
    auto app = h.make_app(Json{{"twitch_login", "ann"}});
    app->_start_watcher();  // as after a sign-in
    ASSERT_TRUE(app->watcher);
    EXPECT_EQ(app->watcher->folder, h.default_save);
    EXPECT_EQ(app->_watch_lbl->text(), QStringLiteral("\u25CF Watching SaveGames"));
}

TEST(StartUp, NoWatcherWithoutLoginOrServer) {
    const struct {
        const char* name;
        Json saved;
    } cases[] = {
        {"no login", Json{{"save_folder", "/x"}}},
        {"empty login", Json{{"save_folder", "/x"}, {"twitch_login", ""}}},
        {"empty server", Json{{"save_folder", "/x"}, {"twitch_login", "ann"}, {"server_url", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto app = h.make_app(c.saved);
        pump(std::chrono::milliseconds(30));
        app->_start_watcher();
        EXPECT_FALSE(app->watcher);
        EXPECT_EQ(app->_watch_lbl->text(), QString());
        EXPECT_EQ(log_lines(*app), std::vector<QString>{QString()});
    }
}

// The league server counts each login's heartbeats; the login changes between the watchers,
// which tells their pings apart.
TEST(StartUp, ANewWatcherReplacesTheRunningOne) {
    std::mutex mutex;
    std::map<std::string, int> pings;
    const auto pings_of = [&](const std::string& login) {
        const std::lock_guard lock(mutex);
        return pings[login];
    };
    LocalServer league;
    league.server().Post("/ingest/ping",
                         [&](const httplib::Request& request, httplib::Response& response) {
                             const Json body = Json::parse(request.body, nullptr, false);
                             if (body.is_object()) {
                                 const std::lock_guard lock(mutex);
                                 ++pings[body.value("streamer_username", std::string())];
                             }
                             response.set_content("{}", "application/json");
                         });
    league.start();
    Harness h;
    h.server = league.url();
    h.save_settings(Json{{"save_folder", "/x"}, {"twitch_login", "ann"}});
    AppOptions options = h.options();
    options.watcher.heartbeat_passes = 1;  // one ping every 20-ms pass
    auto app = std::make_unique<App>(options);
    ASSERT_TRUE(wait_until([&] { return app->watcher != nullptr && pings_of("ann") >= 2; }));
    std::weak_ptr<Watcher> first = app->watcher;

    cfg_set(app->cfg, "twitch_login", "bob");
    app->_restart_watcher();
    ASSERT_TRUE(app->watcher);
    EXPECT_NE(app->watcher, first.lock());
    // Its threads hold the only references left: once they end, it is gone.
    ASSERT_TRUE(wait_until([&] { return first.expired(); }, std::chrono::seconds(5)))
        << "the old watcher still runs";
    // A heartbeat it sent just before its end may still be on its way: counted once the new
    // watcher has pinged a few times, and from then on no more may come.
    ASSERT_TRUE(wait_until([&] { return pings_of("bob") >= 3; }));
    const int old_pings = pings_of("ann");
    ASSERT_TRUE(wait_until([&] { return pings_of("bob") >= 10; }));
    EXPECT_EQ(pings_of("ann"), old_pings) << "the old watcher's heartbeats went on";
}

TEST(StartUp, MissingOrBrokenIconIsIgnored) {
    Harness h;
    h.save_settings(Json::object());
    {
        App app(h.options());
        EXPECT_EQ(app.windowTitle(), QStringLiteral("Velmora  v" VELMORA_PROGRAM_VERSION));
    }
    write_bytes(h.dir / "resources" / "logo.ico", "not an icon");
    App app(h.options());
    EXPECT_TRUE(app.windowIcon().availableSizes().isEmpty());
}

TEST(StartUp, IconComesFromTheResourceFolder) {
    Harness h;
    h.save_settings(Json::object());
    std::filesystem::create_directories(h.dir / "resources");
    std::filesystem::copy_file(VELMORA_TEST_ICON, h.dir / "resources" / "logo.ico");
    App app(h.options());
    EXPECT_FALSE(app.windowIcon().availableSizes().isEmpty());
}

TEST(Closing, WritesTheSettingsInTheirLayoutKeepingUnknownKeys) {
    Harness h;
    std::filesystem::create_directories(h.default_save);
    // One compact line: the close rewrites it in the settings layout.
    write_bytes(h.config_path, R"({"extra": {"n": 1}, "twitch_display": "Ann", "server_url": ")" +
                                   h.server + "\"}");
    App app(h.options());
    // The default folder found at start-up reaches the file with the close.
    app.close();
    EXPECT_TRUE(app.closed());
    Json expected = Json::object();
    expected["extra"] = Json{{"n", 1}};
    expected["twitch_display"] = "Ann";
    expected["server_url"] = h.server;
    expected["save_folder"] = utf8(native_separators(path_qtext(h.default_save)));
    EXPECT_EQ(file_text(h.config_path), to_settings_text(expected));
}

TEST(Closing, StopsTimersAndDropsLaterCalls) {
    Harness h;
    auto app = h.make_app(Json{{"save_folder", "/x"}, {"twitch_login", "ann"}});
    ASSERT_TRUE(wait_until([&] { return app->watcher != nullptr; }));
    app->_retry_job.start(std::chrono::milliseconds(10), [&] { app->_log_msg("late"); });
    const EventSink sink = app->event_sink();
    const auto before = log_lines(*app);
    app->close();
    EXPECT_FALSE(app->_retry_job.pending());
    sink("after close", "info");
    pump(std::chrono::milliseconds(50));
    EXPECT_EQ(log_lines(*app), before);
}

TEST(Closing, CallsPostedAfterTheWindowIsGoneAreDropped) {
    Harness h;
    auto app = h.make_app(Json::object());
    const EventSink sink = app->event_sink();
    sink("queued before", "");
    app.reset();
    sink("after", "");
    std::thread([&] { sink("from a thread", "error"); }).join();
    pump(std::chrono::milliseconds(30));  // would touch freed memory if anything ran
}

}  // namespace
}  // namespace velmora::test
