#pragma once

// The real program as a child process.

#include "support/child_process.hpp"
#include "support/wait_until.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// The real program with these app-data folders, from the folder of `exe`: offscreen on POSIX,
// on Windows' own platform there (the ordinary close reaches it as a window message).
// `unprivileged`: as the unprivileged test user when we are root (ChildOptions); `extra` adds
// variables to its environment.
std::unique_ptr<ChildProcess> start_program(
    const std::filesystem::path& exe, const std::filesystem::path& app_data,
    const std::filesystem::path& local_app_data, bool unprivileged = false,
    const std::vector<std::pair<std::string, std::string>>& extra = {});

// A copy of the program in a folder of its own (the overlay files land beside it), its
// app-data folders and a save folder, all under `root`.
class RealProgram {
public:
    RealProgram(const std::filesystem::path& root, const std::filesystem::path& exe,
                const std::filesystem::path& icon);
    ~RealProgram();  // kills a copy still running
    RealProgram(const RealProgram&) = delete;
    RealProgram& operator=(const RealProgram&) = delete;

    const std::filesystem::path& app_data() const { return _app_data; }
    const std::filesystem::path& local_app_data() const { return _local_app_data; }
    std::filesystem::path settings_folder() const { return _app_data / "Velmora"; }
    std::filesystem::path outbox_file() const { return settings_folder() / "outbox.json"; }
    const std::filesystem::path& saves() const { return _saves; }
    const std::filesystem::path& program_folder() const { return _program; }

    // config.json naming the server, the save folder and a signed-in streamer.
    void write_settings(const std::string& server_url, const std::string& login = "ann") const;

    // A variable for the environment of every later start.
    void add_environment(std::string name, std::string value) {
        _environment.emplace_back(std::move(name), std::move(value));
    }
    void start();
    bool running();    // false once it has ended
    void kill_hard();  // SIGKILL or TerminateProcess, and waited for
    // The ordinary request to end; the exit code, or -1 when it did not end within `limit`
    // (it is then killed).
    int close(std::chrono::milliseconds limit);
    bool ended_by_itself() const { return _ended_by_itself; }

private:
    std::filesystem::path _exe;
    std::filesystem::path _app_data;
    std::filesystem::path _local_app_data;
    std::filesystem::path _program;
    std::filesystem::path _saves;
    std::unique_ptr<ChildProcess> _process;
    std::vector<std::pair<std::string, std::string>> _environment;
    bool _ended_by_itself = false;
};

}  // namespace velmora::test
