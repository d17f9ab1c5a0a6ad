// Windows side of the thread guard: stack held back for the exception filter.

#include "settings/thread_guard.hpp"

#include <windows.h>

namespace velmora {

void guard_this_thread() {
    thread_local bool done = false;
    if (done) return;
    done = true;
    // Without it, the filter of a stack overflow gets only the few kilobytes left below the
    // guard page.
    ULONG bytes = THREAD_GUARD_BYTES;
    SetThreadStackGuarantee(&bytes);
}

}  // namespace velmora
