#include "service/endpoints.hpp"
#include "settings/config.hpp"
#include "ui/app.hpp"
#include "ui/check_answers.hpp"
#include "ui/click_label.hpp"
#include "ui/qt_text.hpp"
#include "ui/theme.hpp"
#include "ui/worker.hpp"

// Server status and reconnect. The check's request runs on a worker so that an outage never
// freezes the window; its outcome is applied on the UI thread.

namespace velmora {
namespace {

// `label` is the status text after a successful check, nothing after a failed one.
void apply_connect_outcome(App& app, const std::optional<QString>& label) {
    app._connect_in_flight = false;
    if (label) {
        app._set_status(true, *label);
        app._clear_status_click();
        if (app._was_connected == false) {
            app._log_msg(QStringLiteral("Reconnected to server."), QStringLiteral("success"));
        }
        app._was_connected = true;
        return;
    }
    if (app._was_connected != false) {
        app._log_msg(QStringLiteral("\u26A0 Can't reach server \u2014 auto-retrying every %1s. "
                                    "Click the status indicator (top-right) to retry now.")
                         .arg(app.options().retry_seconds),
                     QStringLiteral("error"));
    }
    app._was_connected = false;
    app._begin_reconnect_countdown(app.options().retry_seconds);
}

}  // namespace

void App::_try_connect() {
    // A click while a check waits for the server does not start a second one.
    if (_connect_in_flight) return;
    _cancel_reconnect();
    _connect_in_flight = true;
    const bool started = start_worker(
        [server = server_address(cfg), channel = std::shared_ptr<const AppChannel>(_channel)] {
            std::optional<QString> label;
            if (const auto text = season_label(get_active_season(server))) label = qtext(*text);
            channel->post([label](App& app) { apply_connect_outcome(app, label); });
        });
    if (!started) apply_connect_outcome(*this, std::nullopt);
}

void App::_begin_reconnect_countdown(int seconds) {
    _reconnect_remaining = seconds;
    for (ClickLabel* label : {_status_lbl, _status_dot}) {
        label->setCursor(Qt::PointingHandCursor);
        label->set_click([this] { _try_connect(); });
    }
    _tick_reconnect();
}

void App::_tick_reconnect() {
    const int remaining = _reconnect_remaining;
    if (remaining <= 0) {
        _try_connect();
        return;
    }
    _set_status(false, QStringLiteral("Reconnecting\u2026 %1s").arg(remaining));
    _reconnect_remaining = remaining - 1;
    _retry_job.start(options().reconnect_step, [this] { _tick_reconnect(); });
}

void App::_cancel_reconnect() {
    _retry_job.cancel();
}

void App::_clear_status_click() {
    for (ClickLabel* label : {_status_lbl, _status_dot}) {
        label->unsetCursor();
        label->clear_click();
    }
}

void App::_set_status(bool ok, const QString& label) {
    const char* colour = ok ? theme::GREEN : theme::RED;
    _status_lbl->setText(label);
    set_label_colours(_status_lbl, colour, theme::SURFACE);
    set_label_colours(_status_dot, colour, theme::SURFACE);
    // The tray names the state without the countdown's seconds.
    _server_state = ok ? label : QStringLiteral("Reconnecting\u2026");
    _update_tray();
}

}  // namespace velmora
