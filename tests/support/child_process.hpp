#pragma once

// POSIX only: tests that start real programs (browser, the companion, the dev league).
#ifndef _WIN32

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

struct ChildOptions {
    std::filesystem::path output;          // stdout and stderr go here; /dev/null when empty
    std::filesystem::path working_folder;  // the test's own when empty
    std::vector<std::pair<std::string, std::string>> environment;  // set on top of ours
};

// A program in its own process group; whatever is left of the group is killed and reaped
// when the object goes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return _pid > 0; }
    void signal(int number) const;
    // The exit status (128 + signal when killed by one), or -1 when it did not end in time.
    int wait_for_exit(std::chrono::milliseconds limit);

private:
    pid_t _pid = -1;
    bool _reaped = false;
};

}  // namespace velmora::test

#endif
