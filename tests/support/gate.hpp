#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora::test {

// Holds a server handler or a worker back until the test opens it, never longer than the limit,
// so that a failing test still ends.
class Gate {
public:
    explicit Gate(std::chrono::milliseconds limit = std::chrono::seconds(15)) : _limit(limit) {}

    void open() {
        const std::lock_guard lock(_mutex);
        _open = true;
        _opened.notify_all();
    }
    void wait() {
        std::unique_lock lock(_mutex);
        _opened.wait_for(lock, _limit, [this] { return _open; });
    }

private:
    const std::chrono::milliseconds _limit;
    std::mutex _mutex;
    std::condition_variable _opened;
    bool _open = false;
};

}  // namespace velmora::test
