#pragma once

#include "capture/watcher.hpp"
#include "diagnostics/diagnostics_bundle.hpp"
#include "diagnostics/log_file.hpp"
#include "service/connection_check.hpp"
#include "service/update_check.hpp"
#include "settings/save_folder_search.hpp"
#include "ui/run_entry.hpp"
#include "ui/signin_flow.hpp"

#include <QString>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace velmora {

// Shows the folder chooser modal over `parent`; an empty text when cancelled.
using ChooseFolder = std::function<QString(QWidget* parent, const QString& title)>;
// Hands an address to the system (browser, file manager); false when that failed.
using OpenUrl = std::function<bool(const QUrl& url)>;
using SearchSaveFolder = std::function<SearchResult()>;
// Asks where to save a file, offering `suggested`; an empty text when cancelled.
using ChooseSaveFile =
    std::function<QString(QWidget* parent, const QString& title, const QString& suggested)>;
// Whether a click on the update notice may install in one step, for the running executable.
using UpdateApplies = std::function<UpdateCheck(const std::filesystem::path& program_exe)>;
using VerifyUpdate = std::function<UpdateCheck(
    const std::filesystem::path& file, const std::filesystem::path& signed_like,
    std::string_view product, std::string_view version, std::string_view running)>;
// Starts the installer into the folder and returns; the failure's description, if any.
using StartInstaller = std::function<std::optional<std::string>(
    const std::filesystem::path& installer, const std::filesystem::path& folder)>;

// Where the window keeps its files, its timings and the facilities it calls. The defaults
// are the program's; tests change them.
struct AppOptions {
    std::filesystem::path config_path;
    std::filesystem::path default_save_path;
    std::filesystem::path program_folder;   // overlay stats files
    std::filesystem::path resource_folder;  // "logo.ico"
    WatcherOptions watcher;

    std::chrono::milliseconds first_check_delay{200};
    std::chrono::milliseconds first_watcher_delay{500};
    std::chrono::milliseconds reconnect_step{1000};
    std::chrono::milliseconds chat_poll{30000};
    std::chrono::milliseconds chat_step{1000};
    int retry_seconds =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(RETRY_INTERVAL).count());
    int chat_countdown = 30;

    // An icon in the system tray, where the system has one.
    bool tray = false;
    // The "Start with Windows" entry; without one the tray menu has no such item.
    std::shared_ptr<RunEntry> run_entry;

    // Every line of the activity log also goes here; none in tests that do not ask for it.
    std::shared_ptr<LogFile> log_file;
    // The previous run crashed: the log says so at start.
    bool crashed_last_time = false;

    // What "Save diagnostics…" collects, and how it checks the connection.
    BundleSources diagnostics;
    ConnectionCheckOptions connection_check;
    ChooseSaveFile choose_save_file;

    // One-click update: the running executable, where downloads land, and the checks and the
    // installer start; without `update_applies` the notice opens the download page.
    std::filesystem::path program_exe;
    std::filesystem::path updates_folder;
    UpdateApplies update_applies;
    VerifyUpdate verify_update;
    StartInstaller start_installer;
    std::string update_ca_file;  // as UpdateDownloadRequest::ca_file: test servers only
    // The exit code of an installer that failed and started this copy again, when it said.
    std::optional<int> installer_exit_code;

    ChooseFolder choose_folder;
    SearchSaveFolder search_folder;
    std::shared_ptr<SignInFlow> sign_in;
    OpenUrl open_url;
};

// The program's own: fixed locations and the real chooser, search, sign-in and browser.
AppOptions default_app_options();

// Every interval of the watcher and the window `divisor` times shorter (the endurance run's
// test-only switch); the counts of passes between flushes and heartbeats stay, so those
// shorten with the poll.
void shorten_intervals(AppOptions& options, int divisor);

}  // namespace velmora
