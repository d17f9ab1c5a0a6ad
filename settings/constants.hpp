#pragma once

#include "settings/program_version.hpp"

#include <string_view>

#ifndef VELMORA_SERVER_URL
#error "VELMORA_SERVER_URL comes from the build (CMake cache variable of the same name)"
#endif

namespace velmora {

inline constexpr std::string_view VERSION = VELMORA_PROGRAM_VERSION;

// The built-in server address, fixed when the program is built.
inline constexpr std::string_view SERVER_URL = VELMORA_SERVER_URL;

}  // namespace velmora
