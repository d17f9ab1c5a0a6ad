#pragma once

#include "capture/event_sink.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

using Line = std::pair<std::string, std::string>;  // message, level

// Collects what an operation reports; its sink may be called from any thread and may
// outlive the log (a refresh worker keeps a copy).
class EventLog {
public:
    EventSink sink() const {
        return [state = _state](const std::string& message, const std::string& level) {
            const std::lock_guard<std::mutex> guard(state->mutex);
            state->lines.emplace_back(message, level);
        };
    }

    std::vector<Line> lines() const {
        const std::lock_guard<std::mutex> guard(_state->mutex);
        return _state->lines;
    }

    void clear() {
        const std::lock_guard<std::mutex> guard(_state->mutex);
        _state->lines.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Line> lines;
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace velmora::test
