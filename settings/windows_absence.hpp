#pragma once

#include <cstdint>

namespace velmora {

// Windows error codes (winerror.h), as plain numbers so that the mapping below builds and is
// tested on every system.
namespace windows_error {
inline constexpr std::uint32_t FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ACCESS_DENIED = 5;
inline constexpr std::uint32_t INVALID_DRIVE = 15;
inline constexpr std::uint32_t NOT_READY = 21;
inline constexpr std::uint32_t SHARING_VIOLATION = 32;
inline constexpr std::uint32_t BAD_NETPATH = 53;
inline constexpr std::uint32_t DEV_NOT_EXIST = 55;
inline constexpr std::uint32_t BAD_NET_NAME = 67;
inline constexpr std::uint32_t INVALID_NAME = 123;
inline constexpr std::uint32_t BAD_PATHNAME = 161;
inline constexpr std::uint32_t NETWORK_UNREACHABLE = 1231;
}  // namespace windows_error

// Whether a failed file call with this code means the file is not there: besides a missing
// file or folder, a drive that is unplugged or empty and a network share that cannot be
// reached, so that a save folder on one is quietly absent rather than a read error per file
// and pass.
bool is_windows_absence(std::uint32_t code);

}  // namespace velmora
