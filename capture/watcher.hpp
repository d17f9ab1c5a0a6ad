#pragma once

#include "capture/event_sink.hpp"
#include "capture/outbox.hpp"
#include "settings/json_text.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace velmora {

// Timings and places a test may change; the defaults are the program's.
struct WatcherOptions {
    std::filesystem::path queue_path;      // empty: the settings folder's outbox.json
    std::filesystem::path program_folder;  // empty: the folder of the executable
    std::chrono::milliseconds poll_interval{2000};
    int retry_cycles = 10;      // passes between periodic flushes
    int heartbeat_passes = 15;  // passes between heartbeats
};

// (filled in by the watcher helper)
class Watcher;

}  // namespace velmora
