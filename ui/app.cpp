#include "ui/app.hpp"

#include "diagnostics/crash_reports.hpp"
#include "service/endpoints.hpp"
#include "settings/config.hpp"
#include "settings/constants.hpp"
#include "ui/click_label.hpp"
#include "ui/qt_text.hpp"
#include "ui/theme.hpp"
#include "ui/worker.hpp"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <system_error>

namespace velmora {
namespace {

constexpr int WINDOW_WIDTH = 420;
constexpr int WINDOW_HEIGHT = 600;
constexpr int BODY_PAD_X = 12;
constexpr int LOG_LINES = 14;
constexpr int LOG_BORDER = 4;
constexpr int LOG_MAX_LINES = 300;
constexpr int LOG_KEEP_LINES = 299;
constexpr int NOTICE_WRAP = 380;

const QString FILE_NAMES_LINE = QStringLiteral(
    "Velmora_TotalPoints.txt  \u2022  Velmora_PointsToday.txt  \u2022  "
    "Velmora_WorldRecords.txt  \u2022  Velmora_AvgPointsPerRace.txt");

QString hex(const char* colour) {
    return QString::fromLatin1(colour);
}

// The text view starts a new line at a lone CR, U+2029 and its two frame marks as well as at
// LF; only LF (alone or after CR) breaks a log line, so the others become blanks.
QString with_only_line_feed_breaks(QString text) {
    constexpr char16_t BEGIN_OF_FRAME = 0xFDD0;
    constexpr char16_t END_OF_FRAME = 0xFDD1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool lone_cr = c == u'\r' && (i + 1 == text.size() || text.at(i + 1) != u'\n');
        if (lone_cr || c == QChar::ParagraphSeparator || c == BEGIN_OF_FRAME || c == END_OF_FRAME) {
            text[i] = u' ';
        }
    }
    return text;
}

ClickLabel* make_label(const QString& text, const char* colour, const char* background,
                       const theme::FontChoice& font) {
    auto* label = new ClickLabel(text);
    set_label_colours(label, colour, background);
    label->setFont(theme::make_font(font));
    return label;
}

// Flat button; `hover` empty keeps the same background under the pointer.
QPushButton* make_button(const QString& text, const char* background, const char* colour,
                         const char* hover, const theme::FontChoice& font, int pad_x, int pad_y) {
    // Flat by its style sheet: no border, no raised look (a flat QPushButton would not draw
    // the hover background).
    auto* button = new QPushButton(text);
    button->setFont(theme::make_font(font));
    button->setFocusPolicy(Qt::TabFocus);
    QString sheet = QStringLiteral(
                        "QPushButton { background-color: %1; color: %2; border: none; "
                        "padding: %3px %4px; }")
                        .arg(hex(background), hex(colour))
                        .arg(pad_y)
                        .arg(pad_x);
    if (hover != nullptr) {
        sheet += QStringLiteral(" QPushButton:hover, QPushButton:pressed { background-color: %1; }")
                     .arg(hex(hover));
    }
    // A disabled button keeps its colours but its text fades toward the background.
    QColor faded = QColor(hex(colour));
    const QColor back(hex(background));
    faded.setRgb((faded.red() + back.red() * 2) / 3, (faded.green() + back.green() * 2) / 3,
                 (faded.blue() + back.blue() * 2) / 3);
    sheet += QStringLiteral(" QPushButton:disabled { color: %1; }").arg(faded.name());
    button->setStyleSheet(sheet);
    return button;
}

// A label whose text may be longer than the room it gets: it is cut, never widens the window.
void allow_shrinking(QWidget* label) {
    label->setSizePolicy(QSizePolicy::Ignored, label->sizePolicy().verticalPolicy());
    label->setMinimumWidth(0);
}

ClickLabel* make_notice(const char* background, const char* colour) {
    auto* notice = new ClickLabel();
    notice->setFont(theme::make_font(theme::FONT_SM));
    notice->setWordWrap(true);
    notice->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    notice->setCursor(Qt::PointingHandCursor);
    // Stretched across the body, text wrapped at NOTICE_WRAP from a 6-pixel inside margin.
    const int body_width = WINDOW_WIDTH - 2 * BODY_PAD_X;
    const int pad_right = std::max(6, body_width - 6 - NOTICE_WRAP);
    notice->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; "
                                         "padding: 4px %3px 4px 6px; }")
                              .arg(hex(colour), hex(background))
                              .arg(pad_right));
    notice->hide();
    return notice;
}

void add_spaced(QVBoxLayout* layout, QWidget* widget, int above, int below,
                Qt::Alignment align = {}) {
    if (above > 0) layout->addSpacing(above);
    layout->addWidget(widget, 0, align);
    if (below > 0) layout->addSpacing(below);
}

void add_spaced(QVBoxLayout* layout, QLayout* row, int above, int below) {
    if (above > 0) layout->addSpacing(above);
    layout->addLayout(row);
    if (below > 0) layout->addSpacing(below);
}

QHBoxLayout* new_row() {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    return row;
}

}  // namespace

void set_label_colours(QWidget* label, const char* text_colour, const char* background) {
    const QString sheet = QStringLiteral("QLabel { color: %1; background-color: %2; }")
                              .arg(hex(text_colour), hex(background));
    // Setting a style sheet re-polishes the widget even when nothing changed, and the
    // countdowns call this every second.
    if (label->styleSheet() != sheet) label->setStyleSheet(sheet);
}

void AppChannel::post(std::function<void(App&)> call) const {
    try {
        const std::lock_guard lock(_mutex);
        if (_app == nullptr) return;
        App* app = _app;
        // Queued on the window itself: Qt drops what is still queued when it is destroyed.
        QMetaObject::invokeMethod(
            app,
            [app, call = std::move(call)] {
                if (!app->_closed) call(*app);
            },
            Qt::QueuedConnection);
    } catch (...) {
        // Posting never ends the posting thread.
    }
}

void AppChannel::detach() {
    const std::lock_guard lock(_mutex);
    _app = nullptr;
}

App::App(AppOptions options, QWidget* parent)
    : QWidget(parent), _options(std::move(options)), _channel(std::make_shared<AppChannel>(this)) {
    if (_options.log_file) {
        _options.log_file->write_start_line();
        // Posted: the writer's thread tells, once per spell of failures; the UI thread logs.
        _options.log_file->set_failure_sink(
            [channel = std::shared_ptr<const AppChannel>(_channel)](const std::string& error) {
                channel->post([text = qtext(error)](App& app) {
                    app._log_msg(QStringLiteral("Could not write the log file, its lines wait "
                                                "until it can be written again: ") +
                                     text,
                                 QStringLiteral("error"));
                });
            });
    }
    cfg = load_cfg(_options.config_path);

    setWindowTitle(QStringLiteral("Velmora  v") + qtext(VERSION));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(hex(theme::BG)));
    setPalette(pal);
    setAutoFillBackground(true);

    // A missing or unreadable icon leaves the toolkit's default.
    const QIcon icon(path_qtext(_options.resource_folder / "logo.ico"));
    if (!icon.availableSizes().isEmpty()) setWindowIcon(icon);

    _build_ui();
    _apply_saved_state();
    _build_tray();
    if (_options.crashed_last_time) _log_msg(qtext(CRASH_NOTICE), QStringLiteral("error"));
    _finish_pending_update();
}

App::~App() {
    _channel->detach();
    if (_update_cancel) *_update_cancel = true;
    if (watcher) watcher->stop();
    if (_options.sign_in) _options.sign_in->cancel();
}

void App::_build_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // 1. Header bar.
    auto* header = new QWidget();
    QPalette header_pal = header->palette();
    header_pal.setColor(QPalette::Window, QColor(hex(theme::SURFACE)));
    header->setPalette(header_pal);
    header->setAutoFillBackground(true);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(0, 8, 0, 8);
    header_row->setSpacing(0);
    auto* title =
        make_label(QStringLiteral("Velmora"), theme::ACCENT, theme::SURFACE, theme::TITLE_FONT);
    title->setObjectName(QStringLiteral("title"));
    _ver_lbl = make_label(QStringLiteral("v") + qtext(VERSION), theme::MUTED, theme::SURFACE,
                          theme::FONT_SM);
    _status_lbl = make_label(QStringLiteral("Connecting\u2026"), theme::MUTED, theme::SURFACE,
                             theme::FONT_SM);
    _status_dot = make_label(QStringLiteral("\u25CF"), theme::MUTED, theme::SURFACE, theme::FONT_B);
    header_row->addSpacing(12);
    header_row->addWidget(title);
    header_row->addSpacing(12);
    header_row->addWidget(_ver_lbl);
    header_row->addStretch(1);
    header_row->addWidget(_status_lbl);
    header_row->addSpacing(4);
    header_row->addWidget(_status_dot);
    header_row->addSpacing(12);
    outer->addWidget(header);

    // 2. Body.
    auto* body_widget = new QWidget();
    auto* body = new QVBoxLayout(body_widget);
    body->setContentsMargins(BODY_PAD_X, 8, BODY_PAD_X, 8);
    body->setSpacing(0);
    outer->addWidget(body_widget, 1);

    // 3, 4. Account.
    _section(body, QStringLiteral("Twitch Account"));
    auto* account_row = new_row();
    _account_lbl =
        make_label(QStringLiteral("Not logged in"), theme::MUTED, theme::BG, theme::FONT);
    allow_shrinking(_account_lbl);
    _login_btn = make_button(QStringLiteral("Login with Twitch"), theme::ACCENT,
                             theme::BUTTON_DARK_TEXT, nullptr, theme::FONT_B, 10, 1);
    account_row->addWidget(_account_lbl, 1);
    account_row->addWidget(_login_btn);
    add_spaced(body, account_row, 0, 8);
    connect(_login_btn, &QPushButton::clicked, this, [this] { _do_login(); });

    // 5, 6. Save folder.
    _section(body, QStringLiteral("Save Folder"));
    auto* folder_row = new_row();
    _folder_lbl =
        make_label(QStringLiteral("Detecting\u2026"), theme::MUTED, theme::BG, theme::FONT_SM);
    _folder_lbl->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    allow_shrinking(_folder_lbl);
    _browse_btn = make_button(QStringLiteral("Browse"), theme::SURFACE, theme::TEXT, theme::BORDER,
                              theme::FONT_SM, 8, 1);
    folder_row->addWidget(_folder_lbl, 1);
    folder_row->addWidget(_browse_btn);
    add_spaced(body, folder_row, 0, 4);
    connect(_browse_btn, &QPushButton::clicked, this, [this] { _browse_folder(); });

    // 7. Auto-find.
    auto* autofind_row = new_row();
    _autofind_btn = make_button(QStringLiteral("Auto Find Save Folder"), theme::ACCENT,
                                theme::BUTTON_DARK_TEXT, theme::GOLD, theme::FONT_B, 10, 3);
    autofind_row->addStretch(1);
    autofind_row->addWidget(_autofind_btn);
    add_spaced(body, autofind_row, 0, 8);
    connect(_autofind_btn, &QPushButton::clicked, this, [this] { _auto_find_folder(); });

    // 8, 9. Watch status and chat.
    _watch_lbl = make_label(QString(), theme::MUTED, theme::BG, theme::FONT_SM);
    allow_shrinking(_watch_lbl);
    add_spaced(body, _watch_lbl, 0, 0);
    _chat_lbl = make_label(QString(), theme::MUTED, theme::BG, theme::FONT_SM);
    allow_shrinking(_chat_lbl);
    add_spaced(body, _chat_lbl, 0, 4);

    // 10, 11, 12. Overlay files.
    _section(body, QStringLiteral("OBS Text Files"));
    auto* obs_row = new_row();
    _obs_lbl = make_label(native_separators(path_qtext(_options.program_folder)), theme::MUTED,
                          theme::BG, theme::FONT_SM);
    _obs_lbl->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    allow_shrinking(_obs_lbl);
    _open_folder_btn = make_button(QStringLiteral("Open Folder"), theme::SURFACE, theme::TEXT,
                                   theme::BORDER, theme::FONT_SM, 8, 1);
    obs_row->addWidget(_obs_lbl, 1);
    obs_row->addWidget(_open_folder_btn);
    add_spaced(body, obs_row, 0, 4);
    connect(_open_folder_btn, &QPushButton::clicked, this, [this] { open_program_folder(); });

    _files_lbl = make_label(FILE_NAMES_LINE, theme::MUTED, theme::BG, theme::FILE_NAMES_FONT);
    _files_lbl->setWordWrap(true);
    _files_lbl->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _files_lbl->setFixedWidth(390);
    add_spaced(body, _files_lbl, 0, 6, Qt::AlignLeft);

    // 13. Notices frame: one column, both rows hidden until shown.
    _notices = new QWidget();
    auto* notices = new QGridLayout(_notices);
    notices->setContentsMargins(0, 0, 0, 0);
    notices->setSpacing(0);
    notices->setColumnStretch(0, 1);
    _token_warn = make_notice(theme::LINK_WARN_BG, theme::ACCENT);
    _token_warn->set_click([this] { _open_dashboard(); });
    _update_warn = make_notice(theme::UPDATE_BG, theme::BLUE);
    _update_warn->set_click([this] { _update_notice_clicked(); });
    notices->addWidget(_token_warn, 0, 0);
    notices->addWidget(_update_warn, 1, 0);
    body->addWidget(_notices);

    // 14, 15. Activity log.
    _section(body, QStringLiteral("Activity"));
    _log = new QPlainTextEdit();
    _log->setObjectName(QStringLiteral("log"));
    _log->setFont(theme::make_font(theme::MONO));
    _log->setReadOnly(true);
    // A log that runs for days must not keep every edit for undo.
    _log->setUndoRedoEnabled(false);
    _log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _log->setFrameShape(QFrame::NoFrame);
    _log->setAttribute(Qt::WA_MacShowFocusRect, false);
    _log->document()->setDocumentMargin(0);
    _log->setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; "
                                       "border: %3px solid %1; }")
                            .arg(hex(theme::SURFACE), hex(theme::MUTED))
                            .arg(LOG_BORDER));
    const QFontMetrics log_metrics(_log->font());
    _log->setFixedHeight(LOG_LINES * log_metrics.lineSpacing() + 2 * LOG_BORDER);
    add_spaced(body, _log, 0, 8);
    _log->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(_log, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = _log_menu();
        menu->exec(_log->viewport()->mapToGlobal(at));
        menu->deleteLater();
    });

    // 16. Footer.
    auto* footer = new_row();
    _dashboard_btn = make_button(QStringLiteral("Open Dashboard"), theme::SURFACE, theme::TEXT,
                                 theme::BORDER, theme::FONT, 12, 4);
    footer->addWidget(_dashboard_btn);
    footer->addStretch(1);
    body->addLayout(footer);
    connect(_dashboard_btn, &QPushButton::clicked, this, [this] { _open_dashboard(); });

    // 17. What the controls leave below the footer stays empty.
    body->addStretch(1);
    setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
}

void App::_section(QVBoxLayout* parent, const QString& label) {
    auto* header = make_label(label.toUpper(), theme::MUTED, theme::BG, theme::SECTION_FONT);
    add_spaced(parent, header, 4, 2, Qt::AlignLeft);
}

void App::_log_msg(const QString& msg, const QString& level) {
    static const std::array<std::pair<const char*, const char*>, 5> LEVEL_COLOURS{{
        {"success", theme::GREEN},
        {"error", theme::RED},
        {"info", theme::BLUE},
        {"result", theme::TEXT},
        {"wr", theme::GOLD},
    }};
    QTextCharFormat format;  // no colour of its own: the log's text colour
    for (const auto& [name, colour] : LEVEL_COLOURS) {
        if (level == QLatin1String(name)) format.setForeground(QColor(hex(colour)));
    }

    QTextDocument* doc = _log->document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::Start);
    cursor.insertText(with_only_line_feed_breaks(msg) + QLatin1Char('\n'), format);

    // Blocks are the log's lines, the empty bottom line included while it lasts.
    if (doc->blockCount() > LOG_MAX_LINES) {
        const QTextBlock last_kept = doc->findBlockByNumber(LOG_KEEP_LINES - 1);
        QTextCursor trim(doc);
        trim.setPosition(last_kept.position() + last_kept.length() - 1);
        trim.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        trim.removeSelectedText();
    }
    _log->verticalScrollBar()->setValue(0);
    if (_options.log_file) _options.log_file->write(utf8(level), utf8(msg));
}

void App::_start_watcher() {
    const std::string login = cfg_text(cfg, "twitch_login");
    // An empty `save_folder` can only come from a hand edit; it falls back like an absent one
    // rather than watching whatever the current folder is.
    const QString folder = cfg_text(cfg, "save_folder").empty()
                               ? path_qtext(_options.default_save_path)
                               : qtext(cfg_text(cfg, "save_folder"));
    const std::string server = server_address(cfg);
    if (login.empty() || server.empty()) return;

    if (watcher) watcher->stop();
    watcher = Watcher::create(path_from_text(folder), server, login, event_sink(), _options.watcher,
                              waiting_sink());
    watcher->start();

    _watch_lbl->setText(QStringLiteral("\u25CF Watching ") + folder_name(folder));
    set_label_colours(_watch_lbl, theme::GREEN, theme::BG);
    _log_msg(QStringLiteral("Watching ") + native_separators(folder), QStringLiteral("info"));

    start_worker([login, server, channel = std::shared_ptr<const AppChannel>(_channel)] {
        _check_token_linked(login, server, channel);
    });
    _start_chat_monitor();
}

void App::_restart_watcher() {
    if (watcher) {
        watcher->stop();
        watcher.reset();
    }
    _start_watcher();
}

void App::_apply_saved_state() {
    QString folder = qtext(cfg_text(cfg, "save_folder"));
    if (folder.isEmpty()) {
        std::error_code error;
        if (std::filesystem::exists(_options.default_save_path, error)) {
            folder = native_separators(path_qtext(_options.default_save_path));
            cfg_set(cfg, "save_folder", utf8(folder));
        }
    }
    if (!folder.isEmpty()) {
        _folder_lbl->setText(folder);
        set_label_colours(_folder_lbl, theme::TEXT, theme::BG);
    }

    const std::string display = cfg_text(cfg, "twitch_display");
    if (!display.empty()) {
        _account_lbl->setText(qtext(display));
        set_label_colours(_account_lbl, theme::GREEN, theme::BG);
        _login_btn->setText(QStringLiteral("Switch Account"));
    }

    _first_check_job.start(_options.first_check_delay, [this] { _try_connect(); });
    start_worker(
        [server = server_address(cfg), channel = std::shared_ptr<const AppChannel>(_channel)] {
            _check_for_update(server, channel);
        });
    if (!cfg_text(cfg, "twitch_login").empty() && !folder.isEmpty()) {
        _first_watch_job.start(_options.first_watcher_delay, [this] { _start_watcher(); });
    }
}

void App::_on_close() {
    if (_closed) return;
    _closed = true;
    if (watcher) watcher->stop();
    if (_update_cancel) *_update_cancel = true;
    _retry_job.cancel();
    _first_check_job.cancel();
    _first_watch_job.cancel();
    _chat_poll_job.cancel();
    _chat_tick_job.cancel();
    if (_options.sign_in) _options.sign_in->cancel();
    if (_tray) _tray->hide();  // at once: the process may end without tearing it down
    // Written at every close; a failed write does not stop the closing.
    save_cfg(cfg, _options.config_path);
    // A result finished in the last poll interval reaches the outbox before the program ends.
    if (watcher) watcher->wait_until_finished(LAST_PASS_LIMIT);
    // The last lines reach the disk unless it is stuck.
    if (_options.log_file) _options.log_file->flush(std::chrono::seconds(1));
    emit finished();
}

void App::closeEvent(QCloseEvent* event) {
    _on_close();
    event->accept();
}

EventSink App::event_sink() const {
    return [channel = std::shared_ptr<const AppChannel>(_channel)](const std::string& message,
                                                                   const std::string& level) {
        try {
            channel->post(
                [msg = qtext(message), lvl = qtext(level)](App& app) { app._log_msg(msg, lvl); });
        } catch (...) {
            // The sink never throws into the reporting thread.
        }
    };
}

void App::open_in_browser(const QString& address) const {
    // Tolerant: a server address with a blank or a "|" in its path still opens.
    const QUrl url(address, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()) return;
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return;
    if (_options.open_url) _options.open_url(url);
}

void App::open_program_folder() const {
    if (_options.open_url)
        _options.open_url(QUrl::fromLocalFile(path_qtext(_options.program_folder)));
}

}  // namespace velmora
