// However the program is asked to end, and whether its window is shown, hidden in the tray or
// was never shown, the ordinary close runs and the event loop ends: Qt ends it by itself only
// when the last visible window closes.

#include "close_harness.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace velmora::test {
namespace {

TEST(ProgramClose, EveryCloseInEveryStartStateWritesTheSettingsAndEndsTheLoop) {
    const struct {
        const char* name;
        std::function<void(App&)> request;
    } requests[] = {
        {"the window's close", [](App& app) { app.close(); }},
        {"the tray's Quit", [](App& app) { app._quit_action->trigger(); }},
        {"the loop's own end", [](App&) { QCoreApplication::quit(); }},
    };
    for (const auto& request : requests) {
        for (const auto& start : START_STATES) {
            SCOPED_TRACE(std::string(request.name) + ", " + start.name);
            Harness h;
            ClosingProgram program(h, start.state);
            App& app = *program.app;
            QTimer::singleShot(0, &app, [&] { request.request(app); });
            EXPECT_TRUE(loop_ends_by_itself());
            EXPECT_TRUE(app.closed());
            EXPECT_TRUE(program.settings_written());
        }
    }
}

}  // namespace
}  // namespace velmora::test
