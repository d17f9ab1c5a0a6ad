#pragma once

#include <functional>

namespace velmora {

// Runs `job` on a new background thread that never holds up the end of the program. False
// when no thread could be started. Exceptions from the job end it quietly.
bool start_worker(std::function<void()> job);

}  // namespace velmora
