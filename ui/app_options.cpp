#include "ui/app_options.hpp"

#include "diagnostics/test_switches.hpp"
#include "settings/locations.hpp"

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
