#pragma once

#include "capture/watcher.hpp"
#include "settings/json_text.hpp"
#include "settings/save_folder_search.hpp"
#include "ui/app_options.hpp"
#include "ui/timer_job.hpp"

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QAction;
class QCloseEvent;
class QMenu;
class QPlainTextEdit;
class QSystemTrayIcon;
class QPushButton;
class QVBoxLayout;

namespace velmora {

class App;
class ClickLabel;
class UpdateDialog;
struct UpdateDownload;

// Hands calls from any thread to the window's UI thread, where they run one at a time in
// the order posted. Calls posted after the window has closed or been destroyed are dropped.
class AppChannel {
public:
    explicit AppChannel(App* app) : _app(app) {}
    void post(std::function<void(App&)> call) const;
    void detach();

private:
    mutable std::mutex _mutex;
    App* _app;
};

// The program's one window. Members are reachable from outside for the window's own parts
// and for tests; only the UI thread may use them.
class App : public QWidget {
    Q_OBJECT
public:
    explicit App(AppOptions options = default_app_options(), QWidget* parent = nullptr);
    ~App() override;

    void _build_ui();
    void _section(QVBoxLayout* parent, const QString& label);
    void _log_msg(const QString& msg, const QString& level = QString());

    // Server status and reconnect.
    void _try_connect();
    void _begin_reconnect_countdown(int seconds);
    void _tick_reconnect();
    void _cancel_reconnect();
    void _clear_status_click();
    void _set_status(bool ok, const QString& label);

    // Account and folder actions.
    void _do_login();
    void _browse_folder();
    void _auto_find_folder();
    void _auto_find_done(const std::optional<std::filesystem::path>& folder);
    void _open_dashboard();

    // Link warning and update notice; the checks are worker bodies and touch no member.
    static void _check_token_linked(std::string login, std::string server,
                                    std::shared_ptr<const AppChannel> channel);
    void _set_token_warn(bool show);
    static void _check_for_update(std::string server, std::shared_ptr<const AppChannel> channel);
    void _show_update_notice(const QString& version);

    // One-click update (app_update.cpp).
    void _update_notice_clicked();
    void _install_update();
    void _update_progress(std::uint64_t received, std::uint64_t total);
    void _update_downloaded(const UpdateDownload& download, UpdateCheck check);
    // Deletes the download, says why in the log and opens the download page.
    void _update_not_installed(const QString& reason, const std::filesystem::path& download);
    // What the copy that ran before an installer noted: how the update went.
    void _finish_pending_update();

    void _start_watcher();

    // Chat status monitor; `_fetch_chat_status` is a worker body.
    void _cancel_chat_jobs();
    void _start_chat_monitor();
    void _chat_check_now();
    static void _fetch_chat_status(std::string login, std::string server,
                                   std::shared_ptr<const AppChannel> channel);
    void _update_chat_lbl(bool active);
    void _tick_chat();
    void _chat_reconnect_now();

    void _restart_watcher();
    void _apply_saved_state();
    void _on_close();

    // Tray icon and its menu (app_tray.cpp).
    void _build_tray();
    void _update_tray();
    void _show_from_tray();
    void _send_now();
    void _read_start_with_windows();
    void _set_start_with_windows(bool on);
    // Keeps the newest count: one that was taken before the shown one is dropped.
    void _set_waiting(WaitingCount count);

    // Save diagnostics (app_diagnostics.cpp).
    void _save_diagnostics();
    void _diagnostics_done(const QString& summary, bool connection_ok, const QString& path,
                           const std::optional<std::string>& error);
    // The activity log's context menu: the usual entries and "Save diagnostics…".
    QMenu* _log_menu();
    // Shows the window, or with `minimized` leaves it in the tray when there is one.
    void start_shown(bool minimized);

    // The window-side event sink handed to every watcher: posts each line to `_log_msg`.
    EventSink event_sink() const;
    // Posts the outbox's length from any watcher to `_set_waiting`.
    WaitingSink waiting_sink() const;
    // Runs `call` on the UI thread later, from any thread.
    void post(std::function<void(App&)> call) const { _channel->post(std::move(call)); }
    // Hands an address to the browser when it is an http or https address; else nothing.
    void open_in_browser(const QString& address) const;
    void open_program_folder() const;
    bool closed() const { return _closed; }
    const AppOptions& options() const { return _options; }

    Json cfg;
    std::shared_ptr<Watcher> watcher;
    TimerJob _retry_job;
    TimerJob _chat_poll_job;
    TimerJob _chat_tick_job;
    int _chat_remaining = 0;
    std::optional<bool> _was_connected;  // empty: not yet known
    int _reconnect_remaining = 0;
    bool _connect_in_flight = false;  // a server check is waiting for its answer

    ClickLabel* _ver_lbl = nullptr;
    ClickLabel* _status_dot = nullptr;
    ClickLabel* _status_lbl = nullptr;
    ClickLabel* _account_lbl = nullptr;
    QPushButton* _login_btn = nullptr;
    ClickLabel* _folder_lbl = nullptr;
    QPushButton* _browse_btn = nullptr;
    QPushButton* _autofind_btn = nullptr;
    ClickLabel* _watch_lbl = nullptr;
    ClickLabel* _chat_lbl = nullptr;
    ClickLabel* _obs_lbl = nullptr;
    QPushButton* _open_folder_btn = nullptr;
    ClickLabel* _files_lbl = nullptr;
    QWidget* _notices = nullptr;
    ClickLabel* _token_warn = nullptr;
    ClickLabel* _update_warn = nullptr;
    QPlainTextEdit* _log = nullptr;
    QPushButton* _dashboard_btn = nullptr;

    TimerJob _first_check_job;
    TimerJob _first_watch_job;

    // Tray; all null where there is none.
    QSystemTrayIcon* _tray = nullptr;
    QMenu* _tray_menu = nullptr;
    QAction* _show_action = nullptr;
    QAction* _send_now_action = nullptr;
    QAction* _dashboard_action = nullptr;
    QAction* _startup_action = nullptr;
    QAction* _diagnostics_action = nullptr;
    bool _diagnostics_running = false;
    QAction* _quit_action = nullptr;
    QString _server_state = QStringLiteral("Connecting\u2026");
    std::size_t _waiting = 0;                 // results in the outbox, as the watcher last said
    std::uint64_t _waiting_order = 0;         // the order of that count (WaitingCount)
    std::optional<QPoint> _tray_restore_pos;  // where the window was when it went to the tray

    QString _offered_version;  // what the update notice offers; empty while it is hidden
    // Whether a click on the notice installs in one step: found on a worker when the notice
    // shows, since checking the program's signature can take a second.
    std::optional<UpdateCheck> _one_click;
    QPointer<UpdateDialog> _update_dialog;
    // Set to stop the download that runs, if any.
    std::shared_ptr<std::atomic<bool>> _update_cancel;

signals:
    // The ordinary close has run (once); what owns the event loop ends it here.
    void finished();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class AppChannel;
    void _sign_in_done(bool got_client_id, const std::optional<TwitchAccount>& result);

    const AppOptions _options;
    std::shared_ptr<AppChannel> _channel;
    bool _closed = false;
};

// Colours a label's text and background through its style sheet.
void set_label_colours(QWidget* label, const char* text_colour, const char* background);

}  // namespace velmora
