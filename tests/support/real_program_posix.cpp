/*
 * Starts a copied executable as a child process with fork and exec, then signals, awaits and reaps
 * it. The child's id stays in _pid from start() on, and a value of zero or less means there is no
 * child to signal or wait for. running(), close() and kill_hard() set it back to -1 once the child
 * is reaped, because the system may then give that id to another process.
 */
#include "support/real_program.hpp"

#include "settings/json_text.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace velmora::test {

using namespace std::chrono_literals;

// Asks done() before looking at the clock, so even a zero limit gives it one try, and it gets
// another after the last sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

pid_t start_program(const std::filesystem::path& exe, const std::filesystem::path& app_data,
                    const std::filesystem::path& local_app_data) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("APPDATA", app_data.c_str(), 1);
        setenv("LOCALAPPDATA", local_app_data.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Threads the program leaves running at its end are not leaks.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        // The parent already has its pid, so a failure here can only show as an exit code: 126 for
        // the folder, 127 for exec. _exit skips the exit handlers and stdio buffers copied from
        // the parent.
        if (chdir(exe.parent_path().c_str()) != 0) _exit(126);
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // Death by a signal gives 128 plus its number: a program that SIGTERM (15) ends outright reads
    // 143, distinct from the -1 for one that outlasted the limit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RealProgram::RealProgram(const std::filesystem::path& root, const std::filesystem::path& exe,
                         const std::filesystem::path& icon)
    : _app_data(root / "appdata"),
      _local_app_data(root / "localappdata"),
      _program(root / "program"),
      _saves(root / "saves") {
    for (const auto& folder : {_app_data, _local_app_data, _program, _saves}) {
        std::filesystem::create_directories(folder);
    }
    _exe = _program / exe.filename();
    // copy_file throws when the target exists, so each RealProgram needs a root without an earlier
    // copy.
    std::filesystem::copy_file(exe, _exe);
    std::filesystem::copy_file(icon, _program / "logo.ico");
}

RealProgram::~RealProgram() {
    if (_pid > 0) kill_hard();
}

void RealProgram::write_settings(const std::string& server_url, const std::string& login) const {
    Json settings = Json::object();
    settings["server_url"] = server_url;
    settings["save_folder"] = _saves.string();
    settings["twitch_login"] = login;
    settings["twitch_display"] = login;
    std::filesystem::create_directories(settings_folder());
    std::ofstream out(settings_folder() / "config.json", std::ios::binary | std::ios::trunc);
    out << to_settings_text(settings);
    // The flush brings a failed write to light here, before a program is started on half a file.
    if (!out.flush()) throw std::runtime_error("cannot write the settings");
}

void RealProgram::start() {
    if (_pid > 0) throw std::logic_error("the program is already running");
    _pid = start_program(_exe, _app_data, _local_app_data);
    if (_pid <= 0) throw std::runtime_error("cannot start the program");
}

bool RealProgram::running() {
    if (_pid <= 0) return false;
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) != _pid) return true;
    _pid = -1;
    _ended_by_itself = true;
    return false;
}

void RealProgram::kill_hard() {
    if (_pid <= 0) return;
    kill(_pid, SIGKILL);
    int status = 0;
    waitpid(_pid, &status, 0);
    _pid = -1;
}

int RealProgram::close(std::chrono::milliseconds limit) {
    if (_pid <= 0) return -1;
    kill(_pid, SIGTERM);
    const int code = wait_for_exit(_pid, limit);
    _pid = -1;
    return code;
}

}  // namespace velmora::test
