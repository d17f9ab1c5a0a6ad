#include "support/real_program.hpp"

#include "settings/json_text.hpp"

#include <fstream>
#include <stdexcept>

namespace velmora::test {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> start_program(
    const std::filesystem::path& exe, const std::filesystem::path& app_data,
    const std::filesystem::path& local_app_data, bool unprivileged,
    const std::vector<std::pair<std::string, std::string>>& extra) {
    ChildOptions options{{},
                         exe.parent_path(),
                         {{"APPDATA", app_data.string()},
                          {"LOCALAPPDATA", local_app_data.string()},
                          // Threads the program leaves running at its end are not leaks.
                          {"ASAN_OPTIONS", "detect_leaks=0"}}};
#ifndef _WIN32
    options.environment.emplace_back("QT_QPA_PLATFORM", "offscreen");
#endif
    options.unprivileged = unprivileged;
    for (const auto& variable : extra) options.environment.push_back(variable);
    return std::make_unique<ChildProcess>(std::vector<std::string>{exe.string()}, options);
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
    std::filesystem::copy_file(exe, _exe);
    std::filesystem::copy_file(icon, _program / "logo.ico");
}

RealProgram::~RealProgram() = default;

void RealProgram::write_settings(const std::string& server_url, const std::string& login) const {
    Json settings = Json::object();
    settings["server_url"] = server_url;
    settings["save_folder"] = _saves.string();
    settings["twitch_login"] = login;
    settings["twitch_display"] = login;
    std::filesystem::create_directories(settings_folder());
    std::ofstream out(settings_folder() / "config.json", std::ios::binary | std::ios::trunc);
    out << to_settings_text(settings);
    if (!out.flush()) throw std::runtime_error("cannot write the settings");
}

void RealProgram::start() {
    if (_process && _process->running()) throw std::logic_error("the program is already running");
    _process = start_program(_exe, _app_data, _local_app_data, false, _environment);
    if (!_process->started()) throw std::runtime_error("cannot start the program");
}

bool RealProgram::running() {
    if (!_process) return false;
    if (_process->running()) return true;
    _process.reset();
    _ended_by_itself = true;
    return false;
}

void RealProgram::kill_hard() {
    if (_process) _process->kill_hard();
    _process.reset();
}

int RealProgram::close(std::chrono::milliseconds limit) {
    if (!_process) return -1;
    _process->request_close();
    const int code = _process->wait_for_exit(limit);
    _process.reset();  // kills it when it did not end in time
    return code;
}

}  // namespace velmora::test
