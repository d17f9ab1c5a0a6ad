#include "service/endpoints.hpp"
#include "service/update_download.hpp"
#include "service/version_number.hpp"
#include "settings/config.hpp"
#include "settings/constants.hpp"
#include "ui/app.hpp"
#include "ui/check_answers.hpp"
#include "ui/click_label.hpp"
#include "ui/qt_text.hpp"
#include "ui/worker.hpp"

// Link warning and update notice. Both checks are silent when they fail.

namespace velmora {
namespace {

// Room below a shown notice lies outside its background, and goes when it is hidden.
void show_notice(ClickLabel* notice, const QString& text, int below) {
    const QString margin = QStringLiteral(" QLabel { margin-bottom: %1px; }").arg(below);
    if (!notice->styleSheet().endsWith(margin))
        notice->setStyleSheet(notice->styleSheet() + margin);
    notice->setText(text);
    notice->show();
}

}  // namespace

void App::_check_token_linked(std::string login, std::string server,
                              std::shared_ptr<const AppChannel> channel) {
    if (login.empty() || server.empty()) return;
    const std::optional<bool> linked = token_linked(get_streamer_settings(server, login));
    if (!linked) return;
    channel->post([show = !*linked](App& app) { app._set_token_warn(show); });
    if (!*linked) {
        channel->post([](App& app) {
            app._log_msg(QStringLiteral("\u26A0 Chat/IRC features not active \u2014 link your "
                                        "broadcaster account on the dashboard (Config \u2192 "
                                        "Chat Settings)."),
                         QStringLiteral("error"));
        });
    }
}

void App::_set_token_warn(bool show) {
    if (!show) {
        _token_warn->hide();
        return;
    }
    show_notice(_token_warn,
                QStringLiteral("\u26A0 Broadcaster account not linked \u2014 race results & "
                               "chat won't post. Click here to open Dashboard \u2192"),
                2);
}

void App::_check_for_update(std::string server, std::shared_ptr<const AppChannel> channel) {
    const std::optional<std::string> offered =
        offered_update(get_companion_version(server), VERSION);
    if (!offered) return;
    channel->post([version = qtext(*offered)](App& app) { app._show_update_notice(version); });
}

void App::_show_update_notice(const QString& version) {
    _offered_version = version;
    show_notice(
        _update_warn,
        QStringLiteral("\u2191 Update available (v%1) \u2014 click to download").arg(version), 4);
    if (!_options.update_applies || !is_newer_version(utf8(version), VERSION) ||
        !one_click_allowed(server_address(cfg))) {
        return;
    }
    start_worker([applies = _options.update_applies, exe = _options.program_exe,
                  channel = std::shared_ptr<const AppChannel>(_channel)] {
        UpdateCheck check = applies(exe);
        channel->post([check = std::move(check)](App& app) { app._one_click = check; });
    });
}

}  // namespace velmora
