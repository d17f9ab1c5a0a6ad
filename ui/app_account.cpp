#include "settings/config.hpp"
#include "ui/app.hpp"
#include "ui/click_label.hpp"
#include "ui/qt_text.hpp"
#include "ui/theme.hpp"
#include "ui/worker.hpp"

#include <QPushButton>

namespace velmora {
namespace {

const QString LOGIN_TEXT = QStringLiteral("Login with Twitch");

}  // namespace

// The sign-in runs on a worker so the window keeps answering while the browser is out;
// the button stays disabled until the result has been handled here.
void App::_do_login() {
    _login_btn->setEnabled(false);
    _login_btn->setText(QStringLiteral("Opening browser\u2026"));

    const std::string server = server_address(cfg);
    const std::shared_ptr<SignInFlow> flow = _options.sign_in;
    const std::shared_ptr<const AppChannel> channel = _channel;
    const bool started = flow && start_worker([flow, channel, server] {
                             std::optional<TwitchAccount> result;
                             bool got_client_id = false;
                             try {
                                 const std::string client_id = flow->fetch_client_id(server);
                                 got_client_id = !client_id.empty();
                                 if (got_client_id) {
                                     const OpenBrowser open = [channel](const std::string& url) {
                                         channel->post([address = qtext(url)](App& app) {
                                             app.open_in_browser(address);
                                         });
                                         return true;
                                     };
                                     result = flow->login(client_id, open);
                                 }
                             } catch (...) {
                                 result.reset();
                             }
                             channel->post([got_client_id, result](App& app) {
                                 app._sign_in_done(got_client_id, result);
                             });
                         });
    if (!started) _sign_in_done(true, std::nullopt);
}

void App::_sign_in_done(bool got_client_id, const std::optional<TwitchAccount>& result) {
    _login_btn->setEnabled(true);
    _login_btn->setText(LOGIN_TEXT);
    if (!got_client_id) {
        _log_msg(QStringLiteral("Cannot reach server to get config. Is the server running?"),
                 QStringLiteral("error"));
        return;
    }
    if (!result) {
        _log_msg(QStringLiteral("Login failed or was cancelled."), QStringLiteral("error"));
        return;
    }
    cfg_set(cfg, "twitch_login", result->login);
    cfg_set(cfg, "twitch_display", result->display_name);
    save_cfg(cfg, _options.config_path);
    const QString display = qtext(result->display_name);
    _account_lbl->setText(display);
    set_label_colours(_account_lbl, theme::GREEN, theme::BG);
    _login_btn->setText(QStringLiteral("Switch Account"));
    _log_msg(QStringLiteral("Logged in as ") + display, QStringLiteral("success"));
    _start_watcher();
}

void App::_browse_folder() {
    if (!_options.choose_folder) return;
    const QString chosen =
        _options.choose_folder(this, QStringLiteral("Select MarblesOnStream save folder"));
    if (chosen.isEmpty() || _closed) return;
    cfg_set(cfg, "save_folder", utf8(chosen));
    save_cfg(cfg, _options.config_path);
    _folder_lbl->setText(chosen);
    set_label_colours(_folder_lbl, theme::TEXT, theme::BG);
    _restart_watcher();
}

void App::_auto_find_folder() {
    _autofind_btn->setEnabled(false);
    _autofind_btn->setText(QStringLiteral("Searching\u2026"));
    _log_msg(QStringLiteral("Searching for your MarblesOnStream save folder\u2026"),
             QStringLiteral("info"));

    const SearchSaveFolder search = _options.search_folder;
    const std::shared_ptr<const AppChannel> channel = _channel;
    const bool started =
        search && start_worker([search, channel] {
            std::optional<std::filesystem::path> found;
            try {
                SearchResult result = search();
                if (result.error) {
                    channel->post([text = qtext(*result.error)](App& app) {
                        app._log_msg(QStringLiteral("Auto-find error: ") + text,
                                     QStringLiteral("error"));
                    });
                } else {
                    found = std::move(result.folder);
                }
            } catch (const std::exception& error) {
                channel->post([text = QString::fromLocal8Bit(error.what())](App& app) {
                    app._log_msg(QStringLiteral("Auto-find error: ") + text,
                                 QStringLiteral("error"));
                });
                found.reset();
            }
            channel->post([found](App& app) { app._auto_find_done(found); });
        });
    if (!started) _auto_find_done(std::nullopt);
}

void App::_auto_find_done(const std::optional<std::filesystem::path>& folder) {
    _autofind_btn->setEnabled(true);
    _autofind_btn->setText(QStringLiteral("Auto Find"));
    if (!folder) {
        _log_msg(QStringLiteral("Couldn't auto-find the save folder. Click Browse and pick the "
                                "folder that contains LastSeasonRace.csv (usually under "
                                "%LOCALAPPDATA%\\MarblesOnStream\\Saved\\SaveGames)."),
                 QStringLiteral("error"));
        return;
    }
    const QString text = native_separators(path_qtext(*folder));
    cfg_set(cfg, "save_folder", utf8(text));
    save_cfg(cfg, _options.config_path);
    _folder_lbl->setText(text);
    set_label_colours(_folder_lbl, theme::TEXT, theme::BG);
    _log_msg(QStringLiteral("Found save folder: ") + text, QStringLiteral("success"));
    _restart_watcher();
}

void App::_open_dashboard() {
    open_in_browser(qtext(server_address(cfg)));
}

}  // namespace velmora
