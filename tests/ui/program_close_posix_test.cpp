// The system's requests to end (SIGTERM, SIGINT, SIGHUP) close the program in every start state.

#include "close_harness.hpp"

#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace velmora::test {
namespace {

TEST(ProgramClosePosix, EndSignalsInEveryStartStateWriteTheSettingsAndEndTheLoop) {
    const struct {
        const char* name;
        int signal;
    } signals_sent[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& sent : signals_sent) {
        for (const auto& start : START_STATES) {
            SCOPED_TRACE(std::string(sent.name) + ", " + start.name);
            Harness h;
            ClosingProgram program(h, start.state);
            QTimer::singleShot(0, program.app.get(), [&] { std::raise(sent.signal); });
            EXPECT_TRUE(loop_ends_by_itself());
            EXPECT_TRUE(program.settings_written());
        }
    }
}

}  // namespace
}  // namespace velmora::test
