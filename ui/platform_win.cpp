#include "ui/platform.hpp"

#include <windows.h>

namespace velmora {

std::wstring running_mark_name() {
    // Per user, as the close event is: another user's copy in the same session is another
    // program, which this user's installer must neither wait for nor close.
    wchar_t user[256 + 1] = {};
    DWORD size = sizeof user / sizeof user[0];
    const std::wstring name = GetUserNameW(user, &size) ? std::wstring(user) : std::wstring();
    return L"Local\\VelmoraCompanion-Running-" + name;
}

void hold_running_mark() {
    // The handle stays open on purpose: the mark goes when the process ends, however it ends.
    CreateMutexW(nullptr, FALSE, running_mark_name().c_str());
}

}  // namespace velmora
