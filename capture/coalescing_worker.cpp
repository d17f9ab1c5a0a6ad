#include "capture/coalescing_worker.hpp"

#include "settings/thread_guard.hpp"

#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora {

struct CoalescingWorker::State {
    std::mutex mutex;
    bool running = false;
    std::function<void()> next;
};

CoalescingWorker::CoalescingWorker() : _state(std::make_shared<State>()) {}

std::optional<std::string> CoalescingWorker::run(std::function<void()> job) {
    {
        const std::lock_guard lock(_state->mutex);
        if (_state->running) {
            _state->next = std::move(job);
            return std::nullopt;
        }
        _state->running = true;
    }
    try {
        std::thread([state = _state, job = std::move(job)]() mutable {
            guard_this_thread();
            for (;;) {
                try {
                    job();
                } catch (...) {
                    // Exceptions never leave a thread.
                }
                const std::lock_guard lock(state->mutex);
                if (!state->next) {
                    state->running = false;
                    return;
                }
                job = std::exchange(state->next, nullptr);
            }
        }).detach();
        return std::nullopt;
    } catch (const std::exception& error) {
        const std::lock_guard lock(_state->mutex);
        _state->running = false;
        return error.what();
    }
}

}  // namespace velmora
