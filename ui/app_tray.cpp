#include "settings/constants.hpp"
#include "ui/app.hpp"
#include "ui/qt_text.hpp"
#include "ui/run_entry.hpp"
#include "ui/theme.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtGlobal>

// The tray icon and its menu. They live beside the window: nothing here changes what the
// window itself shows, and closing the window still ends the program.

namespace velmora {
namespace {

const QString SEND_NOW = QStringLiteral("Send pending results now");

// Without an icon file the tray entry would be blank: a dot in the accent colour instead.
QIcon fallback_icon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QString::fromLatin1(theme::ACCENT)));
    painter.drawEllipse(2, 2, 28, 28);
    return QIcon(pixmap);
}

QString this_executable() {
    return QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
}

// What the program is built from and under which licences; the Windows package carries their texts
// in licenses\ beside the program, and the LGPL asks that users learn where Qt's source is. The
// FreeType year is that of the FreeType release inside Qt 6.4 (2.12.1); package-windows says the
// same.
void show_about(QWidget* parent) {
    const QString licences =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("licenses"));
    QString text =
        QStringLiteral(
            "<p><b>Velmora Companion</b> v%1</p>"
            "<p>It is built with these components, each under its own licence:</p><ul>"
            "<li>Qt %2 (Core, Gui, Widgets, Network): GNU LGPL version 3</li>"
            "<li>libcurl: the curl licence</li>"
            "<li>zlib: the zlib licence</li>"
            "<li>GCC runtime (libstdc++, libgcc): GNU GPL version 3 with the GCC Runtime "
            "Library Exception</li>"
            "<li>MinGW-w64 runtime and winpthreads: MIT-style and public domain</li>"
            "<li>nlohmann/json, cpp-httplib: MIT</li></ul>"
            "<p>Qt's DLLs carry these libraries inside them:</p><ul>"
            "<li>FreeType: the FreeType License (FTL). Portions of this software are copyright "
            "\u00a9 2022 The FreeType Project (www.freetype.org). All rights reserved.</li>"
            "<li>HarfBuzz: MIT (\"Old MIT\")</li>"
            "<li>libpng: the libpng licence</li>"
            "<li>PCRE2: BSD</li></ul>"
            "<p>Qt is used as separate DLLs, which may be replaced with another build of the "
            "same version. Qt's source: Debian's <i>qt6-base</i> source package "
            "(https://sources.debian.org/src/qt6-base/) or https://download.qt.io/.</p>")
            .arg(qtext(VERSION), QString::fromLatin1(qVersion()));
    if (QDir(licences).exists())
        text += QStringLiteral("<p>The licence texts: %1</p>")
                    .arg(QDir::toNativeSeparators(licences).toHtmlEscaped());
    QMessageBox::about(parent, QStringLiteral("About Velmora Companion"), text);
}

}  // namespace

void App::_build_tray() {
    if (!_options.tray) return;
    _tray_menu = new QMenu(this);
    _show_action = _tray_menu->addAction(QStringLiteral("Show Velmora"));
    _send_now_action = _tray_menu->addAction(SEND_NOW);
    _dashboard_action = _tray_menu->addAction(QStringLiteral("Open Dashboard"));
    _diagnostics_action = _tray_menu->addAction(QStringLiteral("Save diagnostics\u2026"));
    connect(_diagnostics_action, &QAction::triggered, this, [this] { _save_diagnostics(); });
    if (_options.run_entry) {
        _startup_action = _tray_menu->addAction(QStringLiteral("Start with Windows"));
        _startup_action->setCheckable(true);
        connect(_startup_action, &QAction::triggered, this,
                [this](bool on) { _set_start_with_windows(on); });
    }
    connect(_tray_menu->addAction(QStringLiteral("About Velmora Companion")), &QAction::triggered,
            this, [this] { show_about(this); });
    _tray_menu->addSeparator();
    _quit_action = _tray_menu->addAction(QStringLiteral("Quit"));

    connect(_show_action, &QAction::triggered, this, [this] { _show_from_tray(); });
    connect(_send_now_action, &QAction::triggered, this, [this] { _send_now(); });
    connect(_dashboard_action, &QAction::triggered, this, [this] { _open_dashboard(); });
    // Like the close button: settings written, then the program ends (ProgramClose), also
    // while the window sits hidden in the tray.
    connect(_quit_action, &QAction::triggered, this, [this] { close(); });
    // The user may have removed or turned off the entry elsewhere since the last look.
    connect(_tray_menu, &QMenu::aboutToShow, this, [this] { _read_start_with_windows(); });

    _tray = new QSystemTrayIcon(windowIcon().isNull() ? fallback_icon() : windowIcon(), this);
    _tray->setContextMenu(_tray_menu);
    connect(_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    _show_from_tray();
            });
    _read_start_with_windows();
    _update_tray();
    _tray->show();
}

void App::_update_tray() {
    if (_tray == nullptr) return;
    const QString send = _waiting > 0 ? SEND_NOW + QStringLiteral(" (%1)").arg(_waiting) : SEND_NOW;
    if (_send_now_action->text() != send) _send_now_action->setText(send);
    const QString tip = QStringLiteral("Velmora Companion\n%1\n%2 pending result(s)")
                            .arg(_server_state)
                            .arg(_waiting);
    if (_tray->toolTip() != tip) _tray->setToolTip(tip);
}

void App::_show_from_tray() {
    const bool was_hidden = isHidden();
    showNormal();
    if (was_hidden && _tray_restore_pos) move(*_tray_restore_pos);
    raise();
    activateWindow();
}

void App::_send_now() {
    if (watcher) watcher->flush_now();
}

void App::_read_start_with_windows() {
    if (_startup_action == nullptr || !_options.run_entry) return;
    bool on = false;
    try {
        // An entry left by a copy elsewhere (moved or reinstalled) does not start this one.
        const auto command = _options.run_entry->read().command;
        on = command && run_entry_names(*command, utf8(this_executable()));
    } catch (...) {
        // Unreadable counts as off.
    }
    _startup_action->setChecked(on);
}

void App::_set_start_with_windows(bool on) {
    if (!_options.run_entry) return;
    std::optional<std::string> error;
    try {
        // Ticking replaces whatever the entry named before.
        error = on ? _options.run_entry->write(run_entry_command(utf8(this_executable())))
                   : _options.run_entry->remove();
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    if (error) {
        _log_msg((on ? QStringLiteral("Could not turn on start with Windows: ")
                     : QStringLiteral("Could not turn off start with Windows: ")) +
                     qtext(*error),
                 QStringLiteral("error"));
    }
    // The check mark shows what is really there now.
    _read_start_with_windows();
}

void App::_set_waiting(WaitingCount count) {
    // An old watcher's report may be posted after its successor's.
    if (count.order < _waiting_order) return;
    _waiting_order = count.order;
    _waiting = count.waiting;
    _update_tray();
}

void App::start_shown(bool minimized) {
    // Without a tray a hidden window could not be found again.
    if (minimized && _tray != nullptr) return;
    show();
}

void App::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || _tray == nullptr || _closed) return;
    if (!isMinimized() || isHidden()) return;
    _tray_restore_pos = pos();
    // Hidden once the state change is over: hiding inside it confuses some window systems.
    QTimer::singleShot(0, this, [this] {
        if (isMinimized() && !_closed) hide();
    });
}

WaitingSink App::waiting_sink() const {
    return [channel = std::shared_ptr<const AppChannel>(_channel)](WaitingCount count) {
        try {
            channel->post([count](App& app) { app._set_waiting(count); });
        } catch (...) {
            // Never throws into the watcher's thread.
        }
    };
}

}  // namespace velmora
