#include "settings/windows_absence.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// A save folder on an unplugged drive or an unreachable share is absent, like a missing one;
// failures that say the file is there but cannot be had are not.
TEST(WindowsAbsence, TellsAbsenceFromOtherFailures) {
    using namespace windows_error;
    const struct {
        const char* name;
        std::uint32_t code;
        bool absent;
    } rows[] = {
        {"ERROR_FILE_NOT_FOUND", FILE_NOT_FOUND, true},
        {"ERROR_PATH_NOT_FOUND", PATH_NOT_FOUND, true},
        {"ERROR_NOT_READY", NOT_READY, true},
        {"ERROR_BAD_NETPATH", BAD_NETPATH, true},
        {"ERROR_BAD_NET_NAME", BAD_NET_NAME, true},
        {"ERROR_INVALID_DRIVE", INVALID_DRIVE, true},
        {"ERROR_INVALID_NAME", INVALID_NAME, true},
        {"ERROR_BAD_PATHNAME", BAD_PATHNAME, true},
        {"ERROR_NETWORK_UNREACHABLE", NETWORK_UNREACHABLE, true},
        {"ERROR_DEV_NOT_EXIST", DEV_NOT_EXIST, true},
        {"ERROR_ACCESS_DENIED", ACCESS_DENIED, false},
        {"ERROR_SHARING_VIOLATION", SHARING_VIOLATION, false},
        {"no error", 0, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_windows_absence(row.code), row.absent) << row.name;
    }
}

}  // namespace
}  // namespace velmora
