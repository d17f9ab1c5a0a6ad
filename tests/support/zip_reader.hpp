#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmora::test {

// The entries of a zip made of stored entries, by name, read through its central directory
// with every local header and CRC-32 checked; fails the test on any fault.
std::map<std::string, std::string> read_stored_zip(std::string_view bytes);

}  // namespace velmora::test
