// The installer looks for the running program under a name it builds itself: "Local\", the fixed
// name and the user's name. The program must hold exactly that one, and no longer the shared name.
#include "ui/platform.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace velmora {
namespace {

bool mutex_exists(const std::wstring& name) {
    HANDLE mark = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (mark == nullptr) return false;
    CloseHandle(mark);
    return true;
}

TEST(RunningMark, IsHeldUnderTheUsersOwnNameAsTheInstallerBuildsIt) {
    wchar_t user[256 + 1] = {};
    DWORD size = sizeof user / sizeof user[0];
    ASSERT_TRUE(GetUserNameW(user, &size));
    const std::wstring name = std::wstring(L"Local\\VelmoraCompanion-Running-") + user;

    hold_running_mark();

    EXPECT_TRUE(mutex_exists(name));
    EXPECT_FALSE(mutex_exists(L"VelmoraCompanionRunning"));
}

}  // namespace
}  // namespace velmora
