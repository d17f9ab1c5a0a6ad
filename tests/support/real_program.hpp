#pragma once

// POSIX only: the real program as a child process (fork, exec, signals).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace velmora::test {

// Polls `done` every 20 ms; false when `limit` passed first.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Starts the program offscreen with these app-data folders, in the folder of `exe`.
pid_t start_program(const std::filesystem::path& exe, const std::filesystem::path& app_data,
                    const std::filesystem::path& local_app_data);

// The exit status (128 + signal for a signal), or -1 when the program did not end within
// `limit` (it is then killed).
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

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
    std::filesystem::path settings_folder() const { return _app_data / "Velmora"; }
    std::filesystem::path outbox_file() const { return settings_folder() / "outbox.json"; }
    const std::filesystem::path& saves() const { return _saves; }
    const std::filesystem::path& program_folder() const { return _program; }

    // config.json naming the server, the save folder and a signed-in streamer.
    void write_settings(const std::string& server_url, const std::string& login = "ann") const;

    void start();
    bool running();                              // false once it has ended (and is reaped)
    void kill_hard();                            // SIGKILL, then reaped
    int close(std::chrono::milliseconds limit);  // SIGTERM; as wait_for_exit
    bool ended_by_itself() const { return _ended_by_itself; }

private:
    std::filesystem::path _exe;
    std::filesystem::path _app_data;
    std::filesystem::path _local_app_data;
    std::filesystem::path _program;
    std::filesystem::path _saves;
    pid_t _pid = -1;
    bool _ended_by_itself = false;
};

}  // namespace velmora::test
