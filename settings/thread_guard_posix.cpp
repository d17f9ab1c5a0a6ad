// POSIX side of the thread guard: an alternate signal stack per thread.

#include "settings/thread_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace velmora {
namespace {

// One per thread; the destructor runs at thread exit.
class AltStack {
public:
    AltStack() {
        const long page = sysconf(_SC_PAGESIZE);
        _page = page > 0 ? static_cast<std::size_t>(page) : 4096;
        const std::size_t wanted =
            std::max<std::size_t>(THREAD_GUARD_BYTES, static_cast<std::size_t>(4 * SIGSTKSZ));
        _size = (wanted + _page - 1) / _page * _page;
        // A page below it stays unmapped: a handler that outgrows the room faults at once
        // instead of writing over a neighbour.
        void* memory = mmap(nullptr, _size + _page, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        _memory = static_cast<char*>(memory);
        mprotect(_memory, _page, PROT_NONE);
        stack_t ours{};
        ours.ss_sp = _memory + _page;
        ours.ss_size = _size;
        if (sigaltstack(&ours, &_previous) != 0) {
            munmap(_memory, _size + _page);
            _memory = nullptr;
        }
    }

    ~AltStack() {
        if (_memory == nullptr) return;
        // Another one may have been set since; only ours is taken down. The one before it
        // (a sanitizer's, say) comes back, since its owner frees it later.
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == _memory + _page) {
            stack_t back = _previous;
            if (back.ss_flags & SS_DISABLE) {
                back = stack_t{};
                back.ss_flags = SS_DISABLE;
            } else {
                back.ss_flags = 0;
            }
            if (sigaltstack(&back, nullptr) != 0) return;  // still in use: leave it mapped
        }
        munmap(_memory, _size + _page);
    }

    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;

private:
    char* _memory = nullptr;
    std::size_t _size = 0;
    std::size_t _page = 0;
    stack_t _previous{};
};

}  // namespace

void guard_this_thread() {
    thread_local AltStack stack;
}

}  // namespace velmora
