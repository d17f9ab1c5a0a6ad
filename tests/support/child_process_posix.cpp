#include "support/child_process.hpp"

#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace velmora::test {

namespace {

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    // Everything the child needs is built before fork: only async-signal-safe calls after it.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : options.environment) replaced = replaced || key == name;
        if (!replaced) environment.push_back(text);
    }
    for (const auto& [key, value] : options.environment) environment.push_back(key + "=" + value);
    std::vector<char*> env;
    for (std::string& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg;
    for (std::string& entry : args) arg.push_back(entry.data());
    arg.push_back(nullptr);
    const std::string output = options.output.empty() ? "/dev/null" : options.output.string();
    const std::string folder = options.working_folder.string();
    const bool unprivileged = options.unprivileged;

    _pid = fork();
    if (_pid == 0) {
        setpgid(0, 0);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
        if (unprivileged && !become_unprivileged()) _exit(125);
        execve(arg[0], arg.data(), env.data());
        _exit(127);
    }
    if (_pid > 0) setpgid(_pid, _pid);
}

ChildProcess::~ChildProcess() {
    if (_pid <= 0) return;
    ::kill(-_pid, SIGKILL);
    kill_hard();
}

bool ChildProcess::started() const {
    return _pid > 0;
}

bool ChildProcess::running() {
    if (_pid <= 0 || _ended) return false;
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) != _pid) return true;
    _ended = true;
    _code = exit_code(status);
    return false;
}

bool ChildProcess::request_close() {
    if (!running()) return false;
    return ::kill(_pid, SIGTERM) == 0;
}

void ChildProcess::kill_hard() {
    if (_pid <= 0 || _ended) return;
    ::kill(-_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _ended = true;
    _code = exit_code(status);
}

int ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
    if (_pid <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return _code;
}

}  // namespace velmora::test
