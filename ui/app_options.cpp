#include "ui/app_options.hpp"

#include "diagnostics/test_switches.hpp"
#include "settings/locations.hpp"
#include "ui/qt_text.hpp"
#include "ui/update_installer.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QSystemTrayIcon>

namespace velmora {

AppOptions default_app_options() {
    const Locations& where = locations();
    AppOptions options;
    options.config_path = where.config_path;
    options.default_save_path = where.default_save_path;
    options.program_folder = where.exe_dir;
    options.resource_folder = where.base_dir;
    options.choose_folder = [](QWidget* parent, const QString& title) {
        return QFileDialog::getExistingDirectory(parent, title);
    };
    options.search_folder = [] { return search_save_folder(); };
    options.diagnostics = {where.log_folder, where.crash_folder, where.config_path,
                           where.queue_path, where.exe_dir};
    options.choose_save_file = [](QWidget* parent, const QString& title, const QString& suggested) {
        return QFileDialog::getSaveFileName(parent, title, suggested,
                                            QStringLiteral("Zip archives (*.zip)"));
    };
    options.sign_in = make_twitch_sign_in();
    options.program_exe = path_from_text(QCoreApplication::applicationFilePath());
    options.updates_folder = where.updates_folder;
    options.update_applies = [](const std::filesystem::path& exe) {
        return one_click_update_applies(exe);
    };
    options.verify_update = [](const std::filesystem::path& file,
                               const std::filesystem::path& signed_like, std::string_view product,
                               std::string_view version, std::string_view running) {
        return velmora::verify_update(file, signed_like, product, version, running);
    };
    options.start_installer = [](const std::filesystem::path& installer,
                                 const std::filesystem::path& folder) {
        return start_update_installer(installer, folder);
    };
    options.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    options.tray = QSystemTrayIcon::isSystemTrayAvailable();
    if (run_entries_exist()) options.run_entry = open_run_entry(RUN_ENTRY_NAME);
    return options;
}

void shorten_intervals(AppOptions& options, int divisor) {
    options.watcher.poll_interval = shortened(options.watcher.poll_interval, divisor);
    for (auto* interval : {&options.first_check_delay, &options.first_watcher_delay,
                           &options.reconnect_step, &options.chat_poll, &options.chat_step}) {
        *interval = shortened(*interval, divisor);
    }
}

}  // namespace velmora
