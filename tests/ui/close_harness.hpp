#pragma once

// Shared by the tests of how the program ends: the window in each state it can be in when a
// request to end comes, tied to the event loop as the program ties it.

#include "app_harness.hpp"
#include "ui/program_close.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

enum class StartState { shown, minimized_to_tray, never_shown };

struct StartStateCase {
    const char* name;
    StartState state;
};

inline const std::vector<StartStateCase> START_STATES = {
    {"shown", StartState::shown},
    {"minimized to the tray", StartState::minimized_to_tray},
    {"started with --minimized", StartState::never_shown},
};

// A window with a tray, in one start state, wired up like the program's own.
struct ClosingProgram {
    ClosingProgram(Harness& h, StartState state, const QString& event_name = QString());

    // True once the close has written the settings that it was made with.
    bool settings_written() const;

    Harness& h;
    std::string marker;  // set in memory only: reaches the file with the close
    std::unique_ptr<App> app;
    std::unique_ptr<ProgramClose> closing;
};

// Runs the event loop until it ends; false when it had to be ended after `limit`.
bool loop_ends_by_itself(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velmora::test
