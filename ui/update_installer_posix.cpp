#include "ui/update_installer.hpp"

namespace velmora {

// One-click updates exist only where the installer does.
std::optional<std::string> start_update_installer(const std::filesystem::path&,
                                                  const std::filesystem::path&) {
    return "installers run only on Windows";
}

}  // namespace velmora
