#include "service/update_check.hpp"

namespace velmora {
namespace {

constexpr const char* ONLY_ON_WINDOWS = "one-click update is for the installed Windows program";

}  // namespace

UpdateCheck one_click_update_applies(const std::filesystem::path& /*program_exe*/) {
    return {false, ONLY_ON_WINDOWS};
}

UpdateCheck one_click_update_applies_under(const std::filesystem::path& /*program_exe*/,
                                           std::string_view /*uninstall_key*/) {
    return {false, ONLY_ON_WINDOWS};
}

UpdateCheck verify_update(const std::filesystem::path& /*file*/,
                          const std::filesystem::path& /*signed_like*/,
                          std::string_view /*product*/, std::string_view /*version*/,
                          std::string_view /*running*/) {
    // No installer is ever run here, so nothing is ever taken as checked.
    return {false, ONLY_ON_WINDOWS};
}

}  // namespace velmora
