#include "app_harness.hpp"

#include "support/local_server.hpp"
#include "support/zip_reader.hpp"
#include "ui/qt_text.hpp"

#include <QAction>
#include <QFileInfo>
#include <QMenu>

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The window with a league server whose version endpoint fails, and a file chooser that
// answers what the test says.
class SaveDiagnostics : public testing::Test {
protected:
    void SetUp() override {
        auto ok = [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        };
        auto& s = server.server();
        s.Get("/config", ok);
        s.Get("/admin/season/active", ok);
        s.Get("/companion/version",
              [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
        server.start();
        harness.server = server.url();
        harness.save_settings(Json::object());
    }

    std::unique_ptr<App> make(bool tray = false) {
        AppOptions options = harness.options();
        options.tray = tray;
        options.diagnostics = {harness.dir / "local" / "logs", harness.dir / "local" / "crashes",
                               harness.config_path, options.watcher.queue_path, harness.program};
        options.log_file = std::make_shared<LogFile>(options.diagnostics.log_folder);
        options.choose_save_file = [this](QWidget*, const QString& title,
                                          const QString& suggested) {
            asked_title = title;
            suggested_path = suggested;
            ++chooser_calls;
            return answer;
        };
        return std::make_unique<App>(std::move(options));
    }

    static bool has_line(const App& app, const QString& start) {
        for (const QString& line : log_lines(app)) {
            if (line.startsWith(start)) return true;
        }
        return false;
    }

    LocalServer server;
    Harness harness;
    QString answer = path_qtext(harness.dir / "bundle.zip");
    QString asked_title;
    QString suggested_path;
    int chooser_calls = 0;
};

TEST_F(SaveDiagnostics, TheLogMenuWritesTheZipAndLogsTheSelfTest) {
    auto app = make();
    QMenu* menu = app->_log_menu();
    QAction* save = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text() == QStringLiteral("Save diagnostics\u2026")) save = action;
    }
    ASSERT_NE(save, nullptr);
    save->trigger();
    delete menu;

    EXPECT_EQ(chooser_calls, 1);
    EXPECT_EQ(asked_title, QStringLiteral("Save diagnostics"));
    EXPECT_TRUE(QFileInfo(suggested_path).fileName().startsWith("Velmora-diagnostics-"));
    EXPECT_TRUE(suggested_path.endsWith(QStringLiteral(".zip")));
    ASSERT_TRUE(
        wait_until([&] { return has_line(*app, QStringLiteral("Diagnostics saved to ")); }, 30s));
    EXPECT_TRUE(has_line(*app, QStringLiteral("Connection self-test: 4 of 5 checks passed; failed: "
                                              "GET /companion/version (HTTP 503)")));

    const auto entries = read_stored_zip(read_bytes(harness.dir / "bundle.zip"));
    EXPECT_EQ(entries.count("config.json"), 1u);
    EXPECT_EQ(entries.count("logs/velmora.log"), 1u);
    EXPECT_NE(entries.at("self-test.txt").find("FAIL GET /companion/version: HTTP 503"),
              std::string::npos);
}

TEST_F(SaveDiagnostics, ACancelledChoiceWritesNothing) {
    answer.clear();
    auto app = make();
    app->_save_diagnostics();
    EXPECT_EQ(chooser_calls, 1);
    pump(200ms);
    EXPECT_FALSE(std::filesystem::exists(harness.dir / "bundle.zip"));
    EXPECT_FALSE(has_line(*app, QStringLiteral("Saving diagnostics")));
}

TEST_F(SaveDiagnostics, TheTrayMenuHasTheEntryToo) {
    auto app = make(true);
    // Asked for in the options, the tray is there on every platform, offscreen included.
    ASSERT_NE(app->_tray, nullptr);
    ASSERT_NE(app->_diagnostics_action, nullptr);
    EXPECT_EQ(app->_diagnostics_action->text(), QStringLiteral("Save diagnostics\u2026"));
    app->_diagnostics_action->trigger();
    ASSERT_TRUE(
        wait_until([&] { return has_line(*app, QStringLiteral("Diagnostics saved to ")); }, 30s));
    EXPECT_TRUE(std::filesystem::exists(harness.dir / "bundle.zip"));
}

}  // namespace
}  // namespace velmora::test
