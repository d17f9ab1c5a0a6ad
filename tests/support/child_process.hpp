#pragma once

// Tests that start real programs (browser, the companion, the dev league). The process calls
// live in child_process_posix.cpp and child_process_win.cpp.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace velmora::test {

struct ChildOptions {
    std::filesystem::path output;          // stdout and stderr go here; nowhere when empty
    std::filesystem::path working_folder;  // the test's own when empty
    std::vector<std::pair<std::string, std::string>> environment;  // set on top of ours
    bool unprivileged = false;  // POSIX: run as the unprivileged test user when we are root
};

// A program started by a test; whatever is left of it is killed and waited for when the
// object goes. On POSIX it runs in its own process group, which goes with it.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const;
    bool running();  // false once it has ended
    // The system's ordinary request to end: SIGTERM, or WM_CLOSE to the program's windows.
    // False when there was nothing to send it to.
    bool request_close();
    // Ended at once (SIGKILL, TerminateProcess) and waited for.
    void kill_hard();
    // The exit code (128 + signal when killed by one), or -1 when it did not end in time.
    int wait_for_exit(std::chrono::milliseconds limit);

private:
#ifdef _WIN32
    void* _process = nullptr;  // the process handle
    unsigned long _id = 0;
#else
    pid_t _pid = -1;
#endif
    bool _ended = false;
    int _code = -1;
};

}  // namespace velmora::test
