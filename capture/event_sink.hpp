#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace velmora {

// Receives one message line and its level ("success", "error", "info", "wr" or "").
// Called from the watcher's thread and from refresh workers: must be safe from any thread.
using EventSink = std::function<void(const std::string& message, const std::string& level)>;

// Receives how many results wait in the outbox. Called from the thread that builds a watcher
// and from the watcher's thread: must be safe from any thread.
using WaitingSink = std::function<void(std::size_t waiting)>;

}  // namespace velmora
