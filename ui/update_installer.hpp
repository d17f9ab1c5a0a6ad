#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// Starts `installer` silently into `folder`, asking it to start the program again when it is
// done. Returns at once; the failure's description when it could not be started.
std::optional<std::string> start_update_installer(const std::filesystem::path& installer,
                                                  const std::filesystem::path& folder);

}  // namespace velmora
