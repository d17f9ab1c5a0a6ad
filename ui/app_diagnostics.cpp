#include "diagnostics/diagnostics_bundle.hpp"
#include "diagnostics/local_time.hpp"
#include "service/connection_check.hpp"
#include "settings/config.hpp"
#include "ui/app.hpp"
#include "ui/qt_text.hpp"
#include "ui/worker.hpp"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStandardPaths>

// "Save diagnostics…": one zip for the league's helpers, with a connection check run now. The
// check and the zip run on a worker; the window only asks where and reports the outcome.

namespace velmora {

void App::_save_diagnostics() {
    if (_diagnostics_running || !_options.choose_save_file) return;
    QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (desktop.isEmpty()) desktop = QDir::homePath();
    const QString suggested = QDir(desktop).filePath(
        QStringLiteral("Velmora-diagnostics-") +
        qtext(file_name_time(std::chrono::system_clock::now())) + QStringLiteral(".zip"));
    const QString chosen =
        _options.choose_save_file(this, QStringLiteral("Save diagnostics"), suggested);
    if (chosen.isEmpty()) return;

    _diagnostics_running = true;
    if (_diagnostics_action != nullptr) _diagnostics_action->setEnabled(false);
    _log_msg(QStringLiteral("Saving diagnostics and testing the connection\u2026"),
             QStringLiteral("info"));
    const bool started =
        start_worker([sources = _options.diagnostics, check = _options.connection_check,
                      log = _options.log_file, server = server_address(cfg),
                      login = cfg_text(cfg, "twitch_login"), zip = path_from_text(chosen),
                      path = chosen, channel = std::shared_ptr<const AppChannel>(_channel)] {
            const ConnectionReport report = check_connection(server, login, check);
            // The bundle gets the lines logged up to now.
            if (log) log->flush(std::chrono::seconds(2));
            const BundleResult result = write_diagnostics_bundle(sources, zip, report);
            bool all_ok = true;
            for (const CheckStep& step : report.steps) all_ok = all_ok && (step.ok || step.skipped);
            channel->post([summary = qtext(report.summary()), all_ok, path, error = result.error](
                              App& app) { app._diagnostics_done(summary, all_ok, path, error); });
        });
    if (!started) _diagnostics_done({}, false, chosen, std::string("no worker thread"));
}

void App::_diagnostics_done(const QString& summary, bool connection_ok, const QString& path,
                            const std::optional<std::string>& error) {
    _diagnostics_running = false;
    if (_diagnostics_action != nullptr) _diagnostics_action->setEnabled(true);
    if (!summary.isEmpty()) {
        _log_msg(summary, connection_ok ? QStringLiteral("success") : QStringLiteral("error"));
    }
    if (error) {
        _log_msg(QStringLiteral("Could not save diagnostics: ") + qtext(*error),
                 QStringLiteral("error"));
    } else {
        _log_msg(QStringLiteral("Diagnostics saved to ") + native_separators(path),
                 QStringLiteral("success"));
    }
}

QMenu* App::_log_menu() {
    QMenu* menu = _log->createStandardContextMenu();
    menu->addSeparator();
    QAction* save = menu->addAction(QStringLiteral("Save diagnostics\u2026"));
    save->setEnabled(!_diagnostics_running);
    connect(save, &QAction::triggered, this, [this] { _save_diagnostics(); });
    return menu;
}

}  // namespace velmora
