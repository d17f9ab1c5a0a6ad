#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora {

// Receives one message line and its level ("success", "error", "info", "wr" or "").
// Called from the watcher's thread and from refresh workers: must be safe from any thread.
using EventSink = std::function<void(const std::string& message, const std::string& level)>;

// How many results wait in the outbox, and when that was counted: of two counts taken in this
// process, the later one has the higher `order`. Watchers report from their own threads, so an
// old watcher's count can reach the listener after a new one's; the listener keeps the count
// with the highest order and drops any that comes later with a lower one.
struct WaitingCount {
    std::size_t waiting = 0;
    std::uint64_t order = 0;
};

// Receives the outbox's waiting count. Called from the thread that builds a watcher and from
// the watcher's thread: must be safe from any thread.
using WaitingSink = std::function<void(WaitingCount count)>;

}  // namespace velmora
