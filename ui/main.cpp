#include "capture/outbox.hpp"
#include "capture/outbox_lock.hpp"
#include "diagnostics/crash_reports.hpp"
#include "diagnostics/test_switches.hpp"
#include "settings/locations.hpp"
#include "ui/app.hpp"
#include "ui/platform.hpp"
#include "ui/program_close.hpp"
#include "ui/qt_text.hpp"
#include "ui/single_instance.hpp"

#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <thread>

namespace {

std::chrono::milliseconds test_save_pause{0};

void pause_between_write_and_move(std::string_view step) {
    if (step == "temp written") std::this_thread::sleep_for(test_save_pause);
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace velmora;
    QApplication qt(argc, argv);

    // Fixed once here, so later changes of the environment move nothing.
    const Locations& where = locations();

    // One copy per user: a second one leaves settings and outbox alone. The running copy is
    // asked first, whatever the lock says: when the OS refuses the lock (a settings folder
    // that cannot be written, say) to every copy, only the answer keeps two from delivering
    // the same outbox.
    const QString channel = instance_name(where.settings_folder);
    if (knock_on_running_copy(channel)) return 0;
    bool running_elsewhere = false;
    const auto refused = acquire_outbox_lock(where.settings_folder, &running_elsewhere);
    // Any other refusal does not stop the program: the watcher then reports every failed
    // outbox save in the log.
    if (refused && running_elsewhere) {
        if (!knock_on_running_copy(channel)) {
            QMessageBox::information(
                nullptr, QStringLiteral("Velmora Companion"),
                QStringLiteral("Velmora Companion is already running.\n\n") + qtext(*refused));
        }
        return 0;
    }

    // Knocks are answered from the event loop, by which time the window exists.
    App* window = nullptr;
    InstanceServer instance(channel, [&window] {
        if (window != nullptr) window->_show_from_tray();
    });
    if (!instance.listen(!refused)) return 0;

    hold_running_mark();
    // After the single-instance check: a second copy must not take the first one's notice.
    const CrashReportsStart crash = start_crash_reports(where.crash_folder);
    crash_if_test_asks();
    AppOptions options = default_app_options();
    // Test-only: the endurance run fits a month into an hour and reads the counts that only the
    // process itself can tell.
    shorten_intervals(options, interval_divisor(std::getenv("VELMORA_TEST_INTERVALS")));
    const auto report = start_test_report_if_asked();
    test_save_pause = save_pause(std::getenv("VELMORA_TEST_SAVE_PAUSE"));
    if (test_save_pause.count() > 0) set_outbox_step_hook(pause_between_write_and_move);
    options.log_file = std::make_shared<LogFile>(where.log_folder);
    options.crashed_last_time = crash.crashed_last_time;
    // An installer that failed starts this copy again and says how it ended.
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype exit_at = arguments.indexOf(QStringLiteral("--installer-exit"));
    if (exit_at > 0 && exit_at + 1 < arguments.size()) {
        bool number = false;
        const int code = arguments.at(exit_at + 1).toInt(&number);
        if (number) options.installer_exit_code = code;
    }
    window = new App(std::move(options));
    // Every request to end, in whatever state the window is, runs its close and ends the loop.
    const ProgramClose closing(*window);

    // The one option: started with the system, the window waits in the tray.
    window->start_shown(
        QCoreApplication::arguments().mid(1).contains(QStringLiteral("--minimized")));
    // A close before the loop runs leaves nothing for the loop to wait for.
    const int code = window->closed() ? 0 : qt.exec();
    window->_on_close();
    delete window;
    // The stopping watcher and any worker may still run: end without waiting for them.
    // std::_Exit rather than quick_exit: MinGW declares the latter only with the UCRT.
    std::_Exit(code);
}
