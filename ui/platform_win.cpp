#include "ui/platform.hpp"

#include <windows.h>

namespace velmora {

void hold_running_mark() {
    // The handle stays open on purpose: the mark goes when the process ends, however it ends.
    CreateMutexW(nullptr, FALSE, L"VelmoraCompanionRunning");
}

}  // namespace velmora
