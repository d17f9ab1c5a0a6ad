// Windows' requests to end reach the program in every start state through its hidden session
// window and the installer's event: the end of the session (answered only once the close has
// run, since the process may be ended right after), WM_CLOSE (taskkill), and the event.

#include "close_harness.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace velmora::test {
namespace {

QString test_event_name() {
    static std::atomic<int> count{0};
    return QStringLiteral("Local\\VelmoraCompanion-Close-test-%1-%2")
        .arg(GetCurrentProcessId())
        .arg(++count);
}

HWND session_window(const ClosingProgram& program) {
    return static_cast<HWND>(program.closing->requests().session_window());
}

BOOL CALLBACK find_window(HWND window, LPARAM wanted) {
    auto* found = reinterpret_cast<std::pair<HWND, bool>*>(wanted);
    if (window == found->first) found->second = true;
    return TRUE;
}

TEST(ProgramCloseWindows, TheSessionWindowIsAHiddenTopLevelWindowInEveryStartState) {
    for (const auto& start : START_STATES) {
        SCOPED_TRACE(start.name);
        Harness h;
        ClosingProgram program(h, start.state);
        const HWND window = session_window(program);
        ASSERT_TRUE(IsWindow(window));
        EXPECT_FALSE(IsWindowVisible(window));
        EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
        // What the session's end goes through; message-only windows are not in it.
        std::pair<HWND, bool> wanted{window, false};
        EnumWindows(find_window, reinterpret_cast<LPARAM>(&wanted));
        EXPECT_TRUE(wanted.second);
        program.app->close();
    }
}

// Each request is made from another thread, as another process would, while the loop runs;
// it tells whether the settings were written by the time its last message was answered.
struct Request {
    const char* name;
    bool answered_after_close;  // the close must have run when the request returns
    std::function<void(HWND session, const QString& event)> make;
};

void send(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, message, wparam, lparam, SMTO_NORMAL, 10000, &answer);
}

// What the installer does.
void set_close_event(const QString& name) {
    const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.toStdWString().c_str());
    ASSERT_NE(event, nullptr);
    SetEvent(event);
    CloseHandle(event);
}

const Request REQUESTS[] = {
    {"the end of the session", true,
     [](HWND session, const QString&) {
         send(session, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
         send(session, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
     }},
    {"WM_CLOSE", false,
     [](HWND session, const QString&) { PostMessageW(session, WM_CLOSE, 0, 0); }},
    {"the installer's event", false, [](HWND, const QString& name) { set_close_event(name); }},
};

TEST(ProgramCloseWindows, EveryRequestInEveryStartStateWritesTheSettingsAndEndsTheLoop) {
    for (const auto& request : REQUESTS) {
        for (const auto& start : START_STATES) {
            SCOPED_TRACE(std::string(request.name) + ", " + start.name);
            Harness h;
            const QString event = test_event_name();
            ClosingProgram program(h, start.state, event);
            const HWND window = session_window(program);
            std::atomic<bool> written_when_answered{false};
            std::thread other([&] {
                request.make(window, event);
                written_when_answered = program.settings_written();
            });
            EXPECT_TRUE(loop_ends_by_itself());
            other.join();
            EXPECT_TRUE(program.settings_written());
            if (request.answered_after_close) {
                EXPECT_TRUE(written_when_answered);
            }
        }
    }
}

TEST(ProgramCloseWindows, ACancelledEndOfSessionKeepsTheProgramRunning) {
    Harness h;
    ClosingProgram program(h, StartState::never_shown);
    const HWND window = session_window(program);
    std::atomic<bool> answered{false};
    std::thread other([&] {
        send(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        send(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
        answered = true;
    });
    EXPECT_TRUE(wait_until([&] { return answered.load(); }));
    other.join();
    pump(std::chrono::milliseconds(100));
    EXPECT_FALSE(program.app->closed());
    program.app->close();
}

TEST(ProgramCloseWindows, ARequestTakenByOneCopyDoesNotCloseTheNextOne) {
    Harness h;
    const QString event = test_event_name();
    auto first = std::make_unique<ClosingProgram>(h, StartState::never_shown, event);
    std::thread([&] { set_close_event(event); }).join();
    EXPECT_TRUE(loop_ends_by_itself());
    // The next copy starts while the first one still holds the event.
    Harness h2;
    ClosingProgram next(h2, StartState::never_shown, event);
    pump(std::chrono::milliseconds(200));
    EXPECT_FALSE(next.app->closed());
    next.app->close();
}

}  // namespace
}  // namespace velmora::test
