#include <cstdlib>
#include <system_error>

#include "settings/environment.hpp"

namespace velmora {

std::filesystem::path environment_folder(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return {};
    return std::filesystem::path(value);
}

HomeFolder home_folder() {
    const char* value = std::getenv("HOME");
    if (value == nullptr) return {std::nullopt, "the home folder is unknown: HOME is not set"};
    if (*value == '\0') return {std::nullopt, "the home folder is unknown: HOME is empty"};
    return {std::filesystem::path(value), {}};
}

std::filesystem::path executable_folder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path();
}

std::optional<std::string> system_text_to_utf8(std::string_view text) {
    return std::string(text);
}

}  // namespace velmora
