#include "service/endpoints.hpp"
#include "settings/config.hpp"
#include "ui/app.hpp"
#include "ui/check_answers.hpp"
#include "ui/click_label.hpp"
#include "ui/theme.hpp"
#include "ui/worker.hpp"

// Chat status monitor. Every check runs on its own worker; results are applied in the order
// they arrive and each cancels the pending chat timer, so at most one is ever pending.

namespace velmora {
namespace {

void set_chat_text(ClickLabel* label, const QString& text, const char* colour) {
    label->setText(text);
    set_label_colours(label, colour, theme::BG);
}

// Steps 2 to 4 of a chat check, on the calling worker.
void fetch_and_post(const std::string& login, const std::string& server,
                    const std::shared_ptr<const AppChannel>& channel) {
    const bool active = chat_active(get_chat_status(server, login));
    channel->post([active](App& app) { app._update_chat_lbl(active); });
}

}  // namespace

void App::_cancel_chat_jobs() {
    _chat_poll_job.cancel();
    _chat_tick_job.cancel();
}

void App::_start_chat_monitor() {
    _cancel_chat_jobs();
    _chat_check_now();
}

void App::_chat_check_now() {
    _chat_poll_job.cancel();
    start_worker([login = cfg_text(cfg, "twitch_login"), server = server_address(cfg),
                  channel = std::shared_ptr<const AppChannel>(_channel)] {
        _fetch_chat_status(login, server, channel);
    });
}

void App::_fetch_chat_status(std::string login, std::string server,
                             std::shared_ptr<const AppChannel> channel) {
    if (login.empty() || server.empty()) return;
    fetch_and_post(login, server, channel);
}

void App::_update_chat_lbl(bool active) {
    _cancel_chat_jobs();
    if (active) {
        set_chat_text(_chat_lbl, QStringLiteral("\u25CF Chat: Active"), theme::GREEN);
        _chat_lbl->unsetCursor();
        _chat_lbl->clear_click();
        _chat_poll_job.start(options().chat_poll, [this] { _chat_check_now(); });
        return;
    }
    _chat_lbl->setCursor(Qt::PointingHandCursor);
    _chat_lbl->set_click([this] { _chat_reconnect_now(); });
    _chat_remaining = options().chat_countdown;
    _tick_chat();
}

void App::_tick_chat() {
    const int remaining = _chat_remaining;
    if (remaining <= 0) {
        _chat_check_now();
        return;
    }
    set_chat_text(_chat_lbl,
                  QStringLiteral("\u25CF Chat: reconnecting\u2026 %1s \u2014 click here to "
                                 "reconnect now")
                      .arg(remaining),
                  theme::ACCENT);
    _chat_remaining = remaining - 1;
    _chat_tick_job.start(options().chat_step, [this] { _tick_chat(); });
}

void App::_chat_reconnect_now() {
    _cancel_chat_jobs();
    set_chat_text(_chat_lbl, QStringLiteral("\u25CF Chat: reconnecting\u2026"), theme::ACCENT);
    // The click action stays: a further click asks again.
    _chat_lbl->unsetCursor();
    start_worker([login = cfg_text(cfg, "twitch_login"), server = server_address(cfg),
                  channel = std::shared_ptr<const AppChannel>(_channel)] {
        if (login.empty() || server.empty()) return;
        // The answer is not read; the check after it decides what is shown.
        post_ping(server, Json{{"streamer_username", login}});
        fetch_and_post(login, server, channel);
    });
}

}  // namespace velmora
