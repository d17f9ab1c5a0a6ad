#pragma once

namespace velmora {

// Room for the crash report of a thread whose own stack is exhausted: on POSIX an alternate
// signal stack, freed when the thread ends; on Windows stack kept in reserve for the
// exception filter. Every thread the program starts calls this first; more calls are free.
void guard_this_thread();

// The bytes of that room.
inline constexpr unsigned long THREAD_GUARD_BYTES = 64 * 1024;

}  // namespace velmora
