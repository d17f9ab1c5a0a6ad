// The tray icon, its menu and what they reach: shown on the offscreen platform, which has no
// tray of its own, by asking for one in the options.

#include "app_harness.hpp"
#include "capture/watcher_harness.hpp"
#include "settings/json_text.hpp"
#include "ui/click_label.hpp"
#include "ui/qt_text.hpp"
#include "ui/run_entry.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

std::vector<QString> menu_texts(const App& app) {
    std::vector<QString> texts;
    for (const QAction* action : app._tray_menu->actions()) {
        texts.push_back(action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    return texts;
}

QString top_log_line(const App& app) {
    const auto lines = log_lines(app);
    return lines.empty() ? QString() : lines.front();
}

// An entry the system will not let us change.
class RefusingRunEntry : public RunEntry {
public:
    RunEntryState read() const override { return {}; }
    std::optional<std::string> write(const std::string&) override { return "Access is denied"; }
    std::optional<std::string> remove() override { return "Access is denied"; }
};

class TrayTest : public ::testing::Test {
protected:
    Harness h;
    // Its own name: on Windows this is the real Run key of the user running the tests.
    std::shared_ptr<RunEntry> entry =
        open_run_entry("Velmora Companion test " + h.dir.path().filename().string());

    ~TrayTest() override { entry->remove(); }

    AppOptions options(bool tray = true) {
        AppOptions out = h.options();
        out.tray = tray;
        out.run_entry = entry;
        return out;
    }
};

TEST_F(TrayTest, MenuHoldsItsItemsAndStartWithWindowsOnlyWhereThereIsAnEntry) {
    h.save_settings(Json::object());
    App with_entry(options());
    ASSERT_NE(with_entry._tray, nullptr);
    EXPECT_EQ(menu_texts(with_entry),
              (std::vector<QString>{"Show Velmora", "Send pending results now", "Open Dashboard",
                                    QStringLiteral("Save diagnostics\u2026"), "Start with Windows",
                                    "About Velmora Companion", "-", "Quit"}));
    EXPECT_TRUE(with_entry._startup_action->isCheckable());
    EXPECT_EQ(with_entry._tray->contextMenu(), with_entry._tray_menu);
    EXPECT_EQ(with_entry._tray->toolTip(),
              QStringLiteral("Velmora Companion\nConnecting\u2026\n0 pending result(s)"));

    AppOptions no_entry = options();
    no_entry.run_entry.reset();
    App without_entry(no_entry);
    EXPECT_EQ(menu_texts(without_entry),
              (std::vector<QString>{"Show Velmora", "Send pending results now", "Open Dashboard",
                                    QStringLiteral("Save diagnostics\u2026"),
                                    "About Velmora Companion", "-", "Quit"}));

    App no_tray(options(false));
    EXPECT_EQ(no_tray._tray, nullptr);
    EXPECT_EQ(no_tray._tray_menu, nullptr);
}

TEST_F(TrayTest, TooltipAndSendNowShowWhatWaitsWhileTheWindowKeepsItsTexts) {
    h.save_settings(Json::object());
    App app(options());
    const QString title = app.windowTitle();

    app._set_waiting({3, 1});
    EXPECT_EQ(app._send_now_action->text(), QStringLiteral("Send pending results now (3)"));
    app._set_status(true, QStringLiteral("Season: Season 3"));
    EXPECT_EQ(app._tray->toolTip(),
              QStringLiteral("Velmora Companion\nSeason: Season 3\n3 pending result(s)"));
    app._set_status(false, QStringLiteral("Reconnecting\u2026 20s"));
    EXPECT_EQ(app._tray->toolTip(),
              QStringLiteral("Velmora Companion\nReconnecting\u2026\n3 pending result(s)"));
    EXPECT_EQ(app._status_lbl->text(), QStringLiteral("Reconnecting\u2026 20s"));
    EXPECT_EQ(app.windowTitle(), title);

    app._set_waiting({0, 2});
    EXPECT_EQ(app._send_now_action->text(), QStringLiteral("Send pending results now"));
    // No watcher: nothing happens, nothing is said.
    const auto lines = log_lines(app);
    app._send_now_action->trigger();
    EXPECT_EQ(log_lines(app), lines);
}

// A replaced watcher's last count can be posted after the count of the watcher that follows it.
TEST_F(TrayTest, ACountTakenBeforeTheShownOneIsDropped) {
    h.save_settings(Json::object());
    App app(options());
    app._set_waiting({2, 7});
    app._set_waiting({5, 6});
    EXPECT_EQ(app._send_now_action->text(), QStringLiteral("Send pending results now (2)"));
    EXPECT_EQ(app._tray->toolTip(),
              QStringLiteral("Velmora Companion\nConnecting\u2026\n2 pending result(s)"));
    app._set_waiting({0, 8});
    EXPECT_EQ(app._send_now_action->text(), QStringLiteral("Send pending results now"));
}

TEST_F(TrayTest, MinimizeHidesToTheTrayAndShowBringsTheWindowBackWhereItWas) {
    struct ShowCase {
        const char* name;
        std::function<void(App&)> show;
    };
    const std::vector<ShowCase> cases = {
        {"Show Velmora", [](App& app) { app._show_action->trigger(); }},
        {"a click on the icon",
         [](App& app) { Q_EMIT app._tray->activated(QSystemTrayIcon::Trigger); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.save_settings(Json::object());
        App app(options());
        app.show();
        app.move(123, 77);
        ASSERT_TRUE(wait_until([&] { return app.isVisible(); }));

        app.showMinimized();
        ASSERT_TRUE(wait_until([&] { return app.isHidden(); }));
        EXPECT_FALSE(app.closed());

        c.show(app);
        EXPECT_TRUE(app.isVisible());
        EXPECT_FALSE(app.isMinimized());
        EXPECT_EQ(app.pos(), QPoint(123, 77));
        EXPECT_EQ(app.size(), QSize(420, 600));
    }

    // Without a tray a minimized window stays where the system puts it.
    App no_tray(options(false));
    no_tray.show();
    no_tray.showMinimized();
    pump(50ms);
    EXPECT_FALSE(no_tray.isHidden());
}

TEST_F(TrayTest, QuitFromTheTrayWritesTheSettingsLikeTheCloseButton) {
    h.save_settings(Json{{"twitch_display", "Ann"}});
    App app(options());
    app.show();
    app.showMinimized();
    ASSERT_TRUE(wait_until([&] { return app.isHidden(); }));
    app.cfg["save_folder"] = "/changed/in/memory";

    app._quit_action->trigger();
    EXPECT_TRUE(app.closed());
    EXPECT_FALSE(app._tray->isVisible());
    const auto saved = parse_json(file_text(h.config_path));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->value("save_folder", ""), "/changed/in/memory");
    EXPECT_EQ(saved->value("twitch_display", ""), "Ann");
}

TEST_F(TrayTest, MinimizedStartWaitsInTheTrayOnlyWhereThereIsOne) {
    h.save_settings(Json::object());
    App with_tray(options());
    with_tray.start_shown(true);
    pump(20ms);
    EXPECT_TRUE(with_tray.isHidden());
    with_tray._show_action->trigger();
    EXPECT_TRUE(with_tray.isVisible());

    App no_tray(options(false));
    no_tray.start_shown(true);
    EXPECT_TRUE(no_tray.isVisible());
}

TEST_F(TrayTest, StartWithWindowsWritesAndRemovesTheEntryAndRereadsItOnEveryOpening) {
    h.save_settings(Json::object());
    App app(options());
    EXPECT_FALSE(app._startup_action->isChecked());

    app._startup_action->trigger();
    EXPECT_TRUE(app._startup_action->isChecked());
    const QString exe = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    EXPECT_EQ(entry->read().command, "\"" + utf8(exe) + "\" --minimized");

    // Removed or added behind the program's back: the menu shows it when it next opens.
    entry->remove();
    Q_EMIT app._tray_menu->aboutToShow();
    EXPECT_FALSE(app._startup_action->isChecked());
    // Written by hand for this copy, the way Windows still reads it.
    entry->write(utf8(exe.toUpper()));
    Q_EMIT app._tray_menu->aboutToShow();
    EXPECT_TRUE(app._startup_action->isChecked());

    app._startup_action->trigger();
    EXPECT_FALSE(app._startup_action->isChecked());
    EXPECT_FALSE(entry->read().command.has_value());
    EXPECT_FALSE(entry->read().error.has_value());
}

// After a move or a reinstall the entry may still start the old copy, or nothing.
TEST_F(TrayTest, StartWithWindowsNamingAnotherCopyIsOffAndTickingItPointsItHere) {
    h.save_settings(Json::object());
    const QString exe = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    const std::string elsewhere = run_entry_command(
        utf8(QDir::toNativeSeparators(QStringLiteral("/old/place/")) + QFileInfo(exe).fileName()));
    entry->write(elsewhere);
    App app(options());
    EXPECT_FALSE(app._startup_action->isChecked());

    app._startup_action->trigger();
    EXPECT_TRUE(app._startup_action->isChecked());
    EXPECT_EQ(entry->read().command, run_entry_command(utf8(exe)));
}

TEST_F(TrayTest, StartWithWindowsThatCannotBeChangedIsALogLine) {
    h.save_settings(Json::object());
    AppOptions refusing = options();
    refusing.run_entry = std::make_shared<RefusingRunEntry>();
    App app(refusing);

    app._startup_action->trigger();
    EXPECT_FALSE(app._startup_action->isChecked());
    EXPECT_EQ(top_log_line(app),
              QStringLiteral("Could not turn on start with Windows: Access is denied"));
}

TEST(TrayEntry, CommandQuotesThePathAndAsksForTheTray) {
    EXPECT_EQ(run_entry_command("C:\\Program Files\\Velmora\\velmora-companion.exe"),
              "\"C:\\Program Files\\Velmora\\velmora-companion.exe\" --minimized");
}

// A waiting result goes at the click, not at the next periodic flush (an hour away here).
TEST_F(TrayTest, SendNowDeliversAWaitingResultAtOnce) {
    watch::RecordingServer server;
    write_bytes(h.dir / "app" / "Velmora" / "outbox.json",
                outbox_file_text({watch::race_item("S1")}));
    server.script_statuses({503});

    AppOptions slow = options();
    slow.watcher.poll_interval = 1h;
    std::filesystem::create_directories(h.default_save);
    h.save_settings(Json{{"server_url", server.url()},
                         {"save_folder", utf8(path_qtext(h.default_save))},
                         {"twitch_login", "ann"}});
    App app(slow);
    // The start flush has failed and ended (a click during it would be that flush).
    const QString failed =
        QStringLiteral("Race ingest server error (503) \u2014 queued, will retry.");
    ASSERT_TRUE(wait_until([&] {
        const auto lines = log_lines(app);
        return std::find(lines.begin(), lines.end(), failed) != lines.end();
    }));
    pump(100ms);
    EXPECT_EQ(app._send_now_action->text(), QStringLiteral("Send pending results now (1)"));
    EXPECT_EQ(server.ingests().size(), 1u);

    app._send_now_action->trigger();
    ASSERT_TRUE(server.wait_for_ingests(2));
    EXPECT_TRUE(wait_until([&] {
        return app._send_now_action->text() == QStringLiteral("Send pending results now");
    }));
}

}  // namespace
}  // namespace velmora::test
