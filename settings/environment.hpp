#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The user's home folder, or why it cannot be determined (one line).
struct HomeFolder {
    std::optional<std::filesystem::path> folder;
    std::string error;
};

// What the program takes from its surroundings. An environment variable that is unset or
// set to empty text is an empty path: the folders built on it become relative.
struct Environment {
    std::filesystem::path app_data;        // APPDATA
    std::filesystem::path local_app_data;  // LOCALAPPDATA
    HomeFolder home;
    std::filesystem::path exe_dir;  // folder of the running executable; empty if unknown
};

// A snapshot of the environment as it is now.
Environment current_environment();

// OS-specific pieces, one source file per OS (env_posix.cpp, env_win.cpp).

// The folder an environment variable names; empty when unset or empty.
std::filesystem::path environment_folder(const char* name);

HomeFolder home_folder();

std::filesystem::path executable_folder();

// Text read from a file in the system's default code page, as UTF-8. Nothing when the
// bytes are not valid in that code page. Identity where the system code page is UTF-8.
std::optional<std::string> system_text_to_utf8(std::string_view text);

}  // namespace velmora
