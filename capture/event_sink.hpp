#pragma once

#include <functional>
#include <string>

namespace velmora {

// Receives one message line and its level ("success", "error", "info", "wr" or "").
// Called from the watcher's thread and from refresh workers: must be safe from any thread.
using EventSink = std::function<void(const std::string& message, const std::string& level)>;

}  // namespace velmora
