#include "close_harness.hpp"

#include "settings/json_text.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>

namespace velmora::test {
namespace {

std::atomic<int> g_programs{0};

}  // namespace

ClosingProgram::ClosingProgram(Harness& harness, StartState state, const QString& event_name)
    : h(harness), marker("closed " + std::to_string(++g_programs)) {
    h.save_settings(Json{{"twitch_display", "Ann"}});
    AppOptions options = h.options();
    options.tray = true;
    app = std::make_unique<App>(options);
    app->cfg["twitch_display"] = marker;
    closing = std::make_unique<ProgramClose>(*app, event_name);
    app->start_shown(state == StartState::never_shown);
    if (state == StartState::minimized_to_tray) {
        app->showMinimized();
        EXPECT_TRUE(wait_until([&] { return app->isHidden(); }));
    }
    EXPECT_EQ(app->isHidden(), state != StartState::shown);
}

bool ClosingProgram::settings_written() const {
    const auto saved = parse_json(file_text(h.config_path));
    return saved && saved->value("twitch_display", "") == marker;
}

bool loop_ends_by_itself(std::chrono::milliseconds limit) {
    bool ended_by_guard = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        ended_by_guard = true;
        QCoreApplication::quit();
    });
    guard.start(limit);
    QCoreApplication::exec();
    return !ended_by_guard;
}

}  // namespace velmora::test
