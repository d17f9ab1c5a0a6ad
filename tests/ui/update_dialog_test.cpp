// The update notice's click where one-click update applies: the dialog, its choices, the download
// against a real loopback server, the hand-over to the installer and what the next start says.
#include "settings/program_version.hpp"
#include "status_harness.hpp"

#include "settings/constants.hpp"
#include "support/temp_dir.hpp"
#include "ui/click_label.hpp"
#include "ui/pending_update.hpp"
#include "ui/update_dialog.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The download and the page opened in its place share this path. Page openings are only recorded
// by the harness, so a request counted here means a download was begun.
const std::string DOWNLOAD_PATH = "/companion/download/exe";
// Has to be later than the running version: for an offer that is not, the click opens the page and
// no dialog appears.
const QString OFFERED = QStringLiteral("0.6.0.0");

QString not_installed(const QString& reason) {
    return QStringLiteral("Update not installed: %1 \u2014 opening the download page.").arg(reason);
}

// Lists a folder's direct entries. With the error argument a folder that cannot be opened gives an
// empty list instead of an exception, so an updates folder that was never made counts as empty
// too.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        out.push_back(entry.path());
    return out;
}

// Runs the real window and download but replaces three steps: whether one-click applies, the check
// of the file, and the start of the installer. The replacements read the fields below when called,
// so a test can set those up to the moment the step runs. Replacing a whole option has to come
// before start(), which builds the app.
class OneClickUpdate : public ::testing::Test {
protected:
    ScriptedServer server;
    AppHarness harness;
    TempDir dir;
    std::filesystem::path updates = dir / "updates";
    std::unique_ptr<App> app;

    UpdateCheck applies{true, ""};
    UpdateCheck verified{true, ""};
    std::optional<std::string> start_refused;
    // Installer file and program folder of each attempt, refused ones included.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> started;
    std::string verified_version;
    std::string verified_over;

    OneClickUpdate() {
        server.answer_json("/admin/season/active", {{"season", nullptr}});
        server.answer_json("/companion/version", {{"version", VELMORA_PROGRAM_VERSION}});
        harness.options.program_exe = dir / "velmora-companion.exe";
        harness.options.updates_folder = updates;
        harness.options.update_applies = [this](const std::filesystem::path&) { return applies; };
        harness.options.verify_update = [this](const std::filesystem::path& file,
                                               const std::filesystem::path&, std::string_view,
                                               std::string_view version, std::string_view running) {
            // The download has to be on disk under this name when the check runs.
            EXPECT_TRUE(std::filesystem::exists(file));
            verified_version = version;
            verified_over = running;
            return verified;
        };
        harness.options.start_installer = [this](const std::filesystem::path& installer,
                                                 const std::filesystem::path& folder) {
            started.emplace_back(installer, folder);
            return start_refused;
        };
    }

    // Each call builds a new app in place of the last one. The address ends in a slash while
    // page() has a single one before the path, so the tests also see that joining the two does not
    // double it. The unknown key is there to be found again once the settings are written.
    void start(const QString& offered = OFFERED) {
        app = harness.make_app(Json{{"server_url", server.url() + "/"},
                                    {"save_folder", harness.save_folder().string()},
                                    {"twitch_login", "streamer"},
                                    {"unknown_key", "kept"}});
        app->_show_update_notice(offered);
    }
    // Null when the click opened the page instead. The tests watch _update_dialog to learn that
    // the dialog has gone, since the pointer returned here dangles from then on.
    UpdateDialog* open_dialog() {
        left_click(app->_update_warn);
        return app->_update_dialog.data();
    }
    QString page() const { return QString::fromStdString(server.url() + DOWNLOAD_PATH); }
    void serve_installer() {
        server.answer(DOWNLOAD_PATH,
                      {200, "MZ" + std::string(100000, 'x'), "application/octet-stream"});
    }
};

TEST_F(OneClickUpdate, TheDialogOffersTheVersionWithThreeChoices) {
    start();
    UpdateDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->text->text(), QStringLiteral("Velmora Companion 0.6.0.0 is available."));
    EXPECT_EQ(dialog->install_btn->text(), QStringLiteral("Install now"));
    EXPECT_EQ(dialog->page_btn->text(), QStringLiteral("Open download page"));
    EXPECT_EQ(dialog->later_btn->text(), QStringLiteral("Not now"));
    // Progress and Cancel appear only after Install now, where the failure tests expect both.
    EXPECT_FALSE(dialog->progress->isVisibleTo(dialog));
    EXPECT_FALSE(dialog->cancel_btn->isVisibleTo(dialog));
    EXPECT_TRUE(harness.opened().empty());
    // A second click brings the same dialog forward rather than another one.
    EXPECT_EQ(open_dialog(), dialog);
}

// Checking the program's own signature can take a second: never on the window's thread, and once.
TEST_F(OneClickUpdate, WhetherItAppliesIsFoundOnceOffTheWindowsThread) {
    std::atomic<int> checks{0};
    std::atomic<bool> on_window_thread{false};
    const auto window_thread = std::this_thread::get_id();
    harness.options.update_applies = [&](const std::filesystem::path&) {
        ++checks;
        if (std::this_thread::get_id() == window_thread) on_window_thread = true;
        return applies;
    };
    start();
    // The result arrives without a click. Waiting for it first means the click finds it there; a
    // second check made by the click would bring the count to 2.
    ASSERT_TRUE(wait_until([&] { return app->_one_click.has_value(); }));
    ASSERT_NE(open_dialog(), nullptr);
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(on_window_thread);
}

TEST_F(OneClickUpdate, NotNowClosesAndDoesNothingElse) {
    start();
    UpdateDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    dialog->later_btn->click();
    ASSERT_TRUE(wait_until([&] { return app->_update_dialog.isNull(); }));
    EXPECT_TRUE(harness.opened().empty());
    EXPECT_EQ(server.count(DOWNLOAD_PATH), 0);
    EXPECT_FALSE(app->closed());
}

TEST_F(OneClickUpdate, OpenDownloadPageOpensItAndCloses) {
    start();
    UpdateDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    dialog->page_btn->click();
    ASSERT_EQ(harness.opened().size(), 1u);
    EXPECT_EQ(harness.opened().front().toString(), page());
    ASSERT_TRUE(wait_until([&] { return app->_update_dialog.isNull(); }));
    EXPECT_EQ(server.count(DOWNLOAD_PATH), 0);
}

TEST_F(OneClickUpdate, WhereItDoesNotApplyTheClickOpensThePage) {
    struct Row {
        const char* name;
        bool has_check;
    };
    // The row without a check comes last because it clears the option for the rest of the test. A
    // missing check counts like one that says no.
    for (const Row row : {Row{"not applicable", true}, Row{"no check at all", false}}) {
        SCOPED_TRACE(row.name);
        applies = UpdateCheck{false, "this copy was not installed by the installer"};
        if (!row.has_check) harness.options.update_applies = nullptr;
        start();
        left_click(app->_update_warn);
        EXPECT_TRUE(app->_update_dialog.isNull());
        ASSERT_FALSE(harness.opened().empty());
        EXPECT_EQ(harness.opened().back().toString(), page());
        // Not applying is no failure: the page opens without the log line a failed update leaves.
        EXPECT_EQ(count_of(log_text(*app), QStringLiteral("Update not installed")), 0);
    }
}

// The notice shows any other version the league offers, but only a later one installs in one step:
// an older, the same in other words, or one that is no version at all opens the page.
TEST_F(OneClickUpdate, AnOfferThatIsNotLaterOpensThePage) {
    std::atomic<int> checks{0};
    harness.options.update_applies = [&](const std::filesystem::path&) {
        ++checks;
        return applies;
    };
    const std::string running(VERSION);
    const std::string same_other_text =
        running.ends_with(".0") ? running.substr(0, running.size() - 2) : running + ".0";
    for (const std::string& offered :
         {std::string("0.0.0.1"), same_other_text, std::string("latest"), running + ".1"}) {
        SCOPED_TRACE(offered);
        start(QString::fromStdString(offered));
        EXPECT_TRUE(app->_update_warn->isVisibleTo(app.get()));
        left_click(app->_update_warn);
        EXPECT_TRUE(app->_update_dialog.isNull());
        ASSERT_FALSE(harness.opened().empty());
        EXPECT_EQ(harness.opened().back().toString(), page());
    }
    // Counted over all four offers: the version is judged first, so the program's own check is not
    // even begun.
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(server.count(DOWNLOAD_PATH), 0);
}

// Plain http is trusted for one click on this machine only: 127.0.0.2 is not one of the names
// taken as such (and nothing answers there).
TEST_F(OneClickUpdate, APlainHttpLeagueElsewhereOnlyOpensThePage) {
    std::atomic<int> checks{0};
    harness.options.update_applies = [&](const std::filesystem::path&) {
        ++checks;
        return applies;
    };
    app = harness.make_app(Json{{"server_url", "http://127.0.0.2:1/"},
                                {"save_folder", harness.save_folder().string()}});
    app->_show_update_notice(OFFERED);
    // The notice appears for this league too; its address decides only what the click does.
    EXPECT_EQ(app->_update_warn->text(),
              QStringLiteral("\u2191 Update available (v0.6.0.0) \u2014 click to download"));
    left_click(app->_update_warn);
    EXPECT_TRUE(app->_update_dialog.isNull());
    ASSERT_FALSE(harness.opened().empty());
    EXPECT_EQ(harness.opened().back().toString(),
              QStringLiteral("http://127.0.0.2:1/companion/download/exe"));
    // The address rules one-click out before the program's own check is run.
    EXPECT_EQ(checks, 0);
}

// Each way the download or its check can fail leaves the program running, the log line, the
// page opened and no file behind.
struct FailureRow {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char* name;
    ScriptedServer::Answer answer;  // status 0: nothing served at that path (404)
    UpdateCheck verified;
    std::optional<std::string> start_refused;
    QString reason;  // empty: whatever the download says
};

class UpdateFailure : public OneClickUpdate, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(UpdateFailure, LeavesTheProgramAsItWasAndOpensThePage) {
    const FailureRow& row = GetParam();
    if (row.answer.status != 0) server.answer(DOWNLOAD_PATH, row.answer);
    verified = row.verified;
    start_refused = row.start_refused;
    start();
    UpdateDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    dialog->install_btn->click();
    EXPECT_TRUE(dialog->progress->isVisibleTo(dialog));
    EXPECT_TRUE(dialog->cancel_btn->isVisibleTo(dialog));

    // The opened page marks the end of the attempt. The log, the folder and the note are then
    // checked without waiting, so they have to be settled by that time.
    ASSERT_TRUE(wait_until([&] { return !harness.opened().empty(); }, 20s))
        << log_text(*app).toStdString();
    EXPECT_EQ(harness.opened().back().toString(), page());
    const QString log = log_text(*app);
    // Without a given reason only the frame of the line is checked, its start and the end of the
    // top line. The newest entry stands at the top, which is why startsWith is enough.
    if (row.reason.isEmpty()) {
        EXPECT_TRUE(log.startsWith(QStringLiteral("Update not installed: "))) << log.toStdString();
        EXPECT_TRUE(log.section(QLatin1Char('\n'), 0, 0)
                        .endsWith(QStringLiteral(" \u2014 opening the download page.")));
    } else {
        EXPECT_TRUE(log.startsWith(not_installed(row.reason) + QLatin1Char('\n')))
            << log.toStdString();
    }
    EXPECT_FALSE(app->closed());
    EXPECT_TRUE(files_in(updates).empty());
    // A note left behind would make the next start report on an installer that never ran.
    EXPECT_FALSE(read_pending_update(updates));
    ASSERT_TRUE(wait_until([&] { return app->_update_dialog.isNull(); }));
}

const std::string PROGRAM = "MZ" + std::string(5000, 'p');

// The rows follow the order of the steps: nothing served, a web page, the right type with the
// wrong bytes, a failed check, a refused start. The first three leave the reason empty, since the
// download words it.
INSTANTIATE_TEST_SUITE_P(
    Failures, UpdateFailure,
    ::testing::Values(
        FailureRow{"NotFound", {0, "", ""}, {true, ""}, std::nullopt, QString()},
        FailureRow{
            "WebPage", {200, "<html></html>", "text/html"}, {true, ""}, std::nullopt, QString()},
        FailureRow{"NotAProgram",
                   {200, "plain bytes", "application/octet-stream"},
                   {true, ""},
                   std::nullopt,
                   QString()},
        FailureRow{"CheckFails",
                   {200, PROGRAM, "application/octet-stream"},
                   {false, "it is signed by another certificate"},
                   std::nullopt,
                   QStringLiteral("it is signed by another certificate")},
        FailureRow{"InstallerWillNotStart",
                   {200, PROGRAM, "application/octet-stream"},
                   {true, ""},
                   std::string("the installer could not be started: Access is denied."),
                   QStringLiteral("the installer could not be started: Access is denied.")}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

TEST_F(OneClickUpdate, AVerifiedDownloadStartsTheInstallerAndClosesTheProgram) {
    serve_installer();
    start();
    UpdateDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    dialog->install_btn->click();
    ASSERT_TRUE(wait_until([&] { return app->closed(); }, 20s)) << log_text(*app).toStdString();
    EXPECT_EQ(verified_version, "0.6.0.0");
    EXPECT_EQ(verified_over, std::string(VERSION));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].second, harness.options.program_folder);
    EXPECT_EQ(started[0].first.parent_path(), updates);
    // The file outlives the program, as the installer runs from it; the next start deletes it.
    EXPECT_TRUE(std::filesystem::exists(started[0].first));
    EXPECT_TRUE(harness.opened().empty());
    // The settings were written, unknown keys and all.
    EXPECT_NE(file_text(harness.options.config_path).find("\"unknown_key\": \"kept\""),
              std::string::npos);
    // The next start compares these versions with its own to tell whether the update went through.
    const std::optional<PendingUpdate> note = read_pending_update(updates);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->from, std::string(VERSION));
    EXPECT_EQ(note->to, "0.6.0.0");
    EXPECT_EQ(note->installer, started[0].first);
}

// The check's hold on the file lasts until the installer has started from it, and goes before a
// file that will not run is deleted (Windows deletes no file held open).
TEST_F(OneClickUpdate, TheCheckedFileIsHeldUntilTheInstallerHasStarted) {
    struct Release {
        bool done = false;
        std::size_t installers_started = 0;
        bool file_there = false;
    };
    const struct {
        const char* name;
        std::optional<std::string> refused;
    } rows[] = {
        {"started", std::nullopt},
        {"refused", std::string("the installer could not be started: Access is denied.")},
    };
    serve_installer();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        started.clear();
        start_refused = row.refused;
        auto release = std::make_shared<Release>();
        harness.options.verify_update =
            [this, release](const std::filesystem::path& file, const std::filesystem::path&,
                            std::string_view, std::string_view, std::string_view) {
                // Plays the open file handle: the deleter runs when the last owner lets go, and
                // records what is true just then. The int is only there to give the pointer
                // something to own.
                std::shared_ptr<void> hold(new int(0), [this, release, file](void* held) {
                    delete static_cast<int*>(held);
                    release->done = true;
                    release->installers_started = started.size();
                    release->file_there = std::filesystem::exists(file);
                });
                // Moved, so that no owner remains here and the app alone decides when the deleter
                // runs.
                return UpdateCheck{true, "", std::move(hold)};
            };
        start();
        UpdateDialog* dialog = open_dialog();
        ASSERT_NE(dialog, nullptr);
        dialog->install_btn->click();
        ASSERT_TRUE(wait_until([&] { return release->done; }, 20s)) << log_text(*app).toStdString();
        // Let go before the installer was called, this would be 0; let go after the file was
        // deleted, file_there would be false.
        EXPECT_EQ(release->installers_started, 1u);
        EXPECT_TRUE(release->file_there);
        // Only a refused start leaves the program open, and only then is the file deleted; a
        // started installer still needs it.
        EXPECT_EQ(app->closed(), !row.refused);
        if (row.refused) {
            EXPECT_TRUE(files_in(updates).empty());
        }
    }
}

// What the next start makes of the note the last one left.
struct NoteRow {
    const char* name;
    std::string from;
    std::string to;
    std::optional<int> exit_code;
    QString logged;  // empty: nothing
    bool page_opened;
};

class PendingNote : public OneClickUpdate, public ::testing::WithParamInterface<NoteRow> {};

TEST_P(PendingNote, TheNextStartSaysHowTheUpdateWent) {
    const NoteRow& row = GetParam();
    const std::filesystem::path installer = updates / "download-1.exe";
    write_bytes(installer, "MZ installer");
    ASSERT_FALSE(write_pending_update(updates, PendingUpdate{row.from, row.to, installer}));
    harness.options.installer_exit_code = row.exit_code;
    start();
    const QString log = log_text(*app);
    if (row.logged.isEmpty()) {
        EXPECT_FALSE(log.contains(QStringLiteral("Update"))) << log.toStdString();
    } else {
        EXPECT_EQ(count_of(log, row.logged), 1) << log.toStdString();
    }
    EXPECT_EQ(harness.opened().size(), row.page_opened ? 1u : 0u);
    // Note and installer go in every case, so a later start does not tell of the same update
    // twice.
    EXPECT_TRUE(files_in(updates).empty());
    EXPECT_FALSE(app->closed());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, PendingNote,
    ::testing::Values(
        NoteRow{"Updated", "0.5.5.0", std::string(VERSION), std::nullopt,
                QStringLiteral("Updated from 0.5.5.0 to %1.")
                    .arg(QString::fromUtf8(VERSION.data(), VERSION.size())),
                false},
        NoteRow{"InstallerFailedWithCode", std::string(VERSION), "0.6.0.0", 3,
                not_installed(QStringLiteral("the installer did not install it (exit code 3)")),
                true},
        NoteRow{"InstallerFailedSilently", std::string(VERSION), "0.6.0.0", std::nullopt,
                not_installed(QStringLiteral("the installer did not install it")), true},
        NoteRow{"AnotherVersionSince", "0.4.0.0", "0.4.1.0", std::nullopt, QString(), false}),
    [](const ::testing::TestParamInfo<NoteRow>& info) { return info.param.name; });

TEST_F(OneClickUpdate, CancelDeletesTheDownloadAndOpensNothing) {
    // Sends the start of a large program, then waits until the test lets it go on.
    const std::shared_ptr<Gate> gate = server.gate();
    server.handle(DOWNLOAD_PATH, [gate](const httplib::Request&) {
        gate->wait();
        return ScriptedServer::Answer{200, "MZ" + std::string(1 << 20, 'x'),
                                      "application/octet-stream"};
    });
    start();
    UpdateDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    dialog->install_btn->click();
    // Cancelling before this point might stop the download before its request reached the server,
    // and an open request would not be tested.
    ASSERT_TRUE(wait_until([&] { return gate->waiting(); }));
    dialog->cancel_btn->click();
    // Opened only after the click, so the answer of 1,048,578 bytes is given once the cancel has
    // been asked for. Left shut, the handler would go on waiting.
    gate->open();
    ASSERT_TRUE(wait_until(
        [&] { return log_text(*app).startsWith(QStringLiteral("Update cancelled.")); }, 20s))
        << log_text(*app).toStdString();
    EXPECT_TRUE(harness.opened().empty());
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(files_in(updates).empty());
    EXPECT_FALSE(app->closed());
}

}  // namespace
}  // namespace velmora::test
