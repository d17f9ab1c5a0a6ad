#include "service/endpoints.hpp"
#include "service/update_download.hpp"
#include "service/version_number.hpp"
#include "settings/config.hpp"
#include "settings/constants.hpp"
#include "ui/app.hpp"
#include "ui/pending_update.hpp"
#include "ui/qt_text.hpp"
#include "ui/update_dialog.hpp"
#include "ui/worker.hpp"

#include <system_error>

// One-click update: the dialog's choices, the download and its checks on a worker, the hand-over
// to the installer, and at the next start what became of it. Every failure leaves this copy
// running, says why in the log and opens the download page.

namespace velmora {
namespace {

// The product name the installer's version resource must carry.
constexpr std::string_view PRODUCT = "Velmora Companion";

}  // namespace

void App::_update_notice_clicked() {
    const QString page = qtext(download_page_url(server_address(cfg)));
    // An offer that is not known to go forwards, or a league on plain http elsewhere, keeps the
    // notice's link only.
    if (_offered_version.isEmpty() || !_options.update_applies ||
        !is_newer_version(utf8(_offered_version), VERSION) ||
        !one_click_allowed(server_address(cfg))) {
        open_in_browser(page);
        return;
    }
    // Known from the check that started with the notice, unless the click came first.
    if (!_one_click) _one_click = _options.update_applies(_options.program_exe);
    if (!_one_click->ok) {
        open_in_browser(page);
        return;
    }
    if (_update_dialog) {
        _update_dialog->raise();
        _update_dialog->activateWindow();
        return;
    }
    auto* dialog = new UpdateDialog(_offered_version, this);
    dialog->on_install = [this] { _install_update(); };
    dialog->on_open_page = [this] {
        open_in_browser(qtext(download_page_url(server_address(cfg))));
    };
    dialog->on_cancel = [this] {
        if (_update_cancel) *_update_cancel = true;
    };
    _update_dialog = dialog;
    dialog->show();
}

void App::_install_update() {
    if (_update_cancel) return;  // one download at a time
    if (_update_dialog) _update_dialog->show_downloading();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    _update_cancel = cancel;

    UpdateDownloadRequest request;
    request.server_address = server_address(cfg);
    request.url = download_page_url(request.server_address);
    request.folder = _options.updates_folder;
    request.ca_file = _options.update_ca_file;
    const std::string version = utf8(_offered_version);
    const bool started = start_worker([request, version, cancel, verify = _options.verify_update,
                                       exe = _options.program_exe,
                                       channel = std::shared_ptr<const AppChannel>(_channel)] {
        // Only a visible change of the bar is posted, not every chunk.
        auto shown = std::make_shared<std::uint64_t>(~std::uint64_t{0});
        UpdateDownload download =
            download_update(request, [&](std::uint64_t received, std::uint64_t total) {
                const std::uint64_t step = total > 0 ? received * 1000 / total : received >> 20;
                if (step != *shown) {
                    *shown = step;
                    channel->post(
                        [received, total](App& app) { app._update_progress(received, total); });
                }
                return !cancel->load();
            });
        UpdateCheck check;
        if (download.ok && !cancel->load()) {
            check = verify ? verify(download.file, exe, PRODUCT, version, VERSION)
                           : UpdateCheck{false, "it could not be checked"};
        }
        channel->post([download, check = std::move(check)](App& app) mutable {
            app._update_downloaded(download, std::move(check));
        });
    });
    if (!started) {
        _update_cancel.reset();
        _update_not_installed(QStringLiteral("the download could not be started"), {});
    }
}

void App::_update_progress(std::uint64_t received, std::uint64_t total) {
    if (_update_dialog) _update_dialog->show_progress(received, total);
}

void App::_update_downloaded(const UpdateDownload& download, UpdateCheck check) {
    const bool cancelled = download.cancelled || (_update_cancel && _update_cancel->load());
    _update_cancel.reset();
    if (cancelled) {
        check.hold.reset();  // Windows deletes no file held open
        std::error_code ignored;
        if (!download.file.empty()) std::filesystem::remove(download.file, ignored);
        _log_msg(QStringLiteral("Update cancelled."), QStringLiteral("info"));
        if (_update_dialog) _update_dialog->close();
        return;
    }
    if (!download.ok) {
        _update_not_installed(qtext(download.reason), download.file);
        return;
    }
    if (!check.ok) {
        check.hold.reset();
        _update_not_installed(qtext(check.reason), download.file);
        return;
    }
    // The settings first: the installer closes nothing that has not written them.
    save_cfg(cfg, _options.config_path);
    const PendingUpdate note{std::string(VERSION), utf8(_offered_version), download.file};
    if (const auto error = write_pending_update(_options.updates_folder, note)) {
        check.hold.reset();
        _update_not_installed(QStringLiteral("its note could not be written: ") + qtext(*error),
                              download.file);
        return;
    }
    const std::optional<std::string> refused =
        _options.start_installer ? _options.start_installer(download.file, _options.program_folder)
                                 : std::optional<std::string>("no installer can be started here");
    // The installer has its own handle on the file now, or will never run.
    check.hold.reset();
    if (refused) {
        forget_pending_update(_options.updates_folder, note);
        _update_not_installed(qtext(*refused), download.file);
        return;
    }
    _log_msg(
        QStringLiteral("Installing Velmora Companion %1; the program restarts when it is done.")
            .arg(_offered_version),
        QStringLiteral("info"));
    if (_update_dialog) _update_dialog->close();
    // The ordinary close: settings, log, watcher; the installer waits for this copy to end.
    close();
}

void App::_update_not_installed(const QString& reason, const std::filesystem::path& download) {
    std::error_code ignored;
    if (!download.empty()) std::filesystem::remove(download, ignored);
    _log_msg(
        QStringLiteral("Update not installed: %1 \u2014 opening the download page.").arg(reason),
        QStringLiteral("error"));
    open_in_browser(qtext(download_page_url(server_address(cfg))));
    if (_update_dialog) _update_dialog->close();
}

void App::_finish_pending_update() {
    if (_options.updates_folder.empty()) return;
    const std::optional<PendingUpdate> note = read_pending_update(_options.updates_folder);
    if (!note) return;
    forget_pending_update(_options.updates_folder, *note);
    if (note->to == VERSION) {
        _log_msg(QStringLiteral("Updated from %1 to %2.").arg(qtext(note->from), qtext(note->to)),
                 QStringLiteral("success"));
        return;
    }
    // Another version altogether was installed meanwhile: nothing to tell.
    if (note->from != VERSION) return;
    const QString code = _options.installer_exit_code
                             ? QStringLiteral(" (exit code %1)").arg(*_options.installer_exit_code)
                             : QString();
    _update_not_installed(QStringLiteral("the installer did not install it") + code, {});
}

}  // namespace velmora
