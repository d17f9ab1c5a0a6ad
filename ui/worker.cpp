#include "ui/worker.hpp"

#include "settings/thread_guard.hpp"

#include <exception>
#include <thread>

namespace velmora {

bool start_worker(std::function<void()> job) {
    try {
        std::thread([job = std::move(job)] {
            guard_this_thread();
            try {
                job();
            } catch (...) {
                // A worker's failure is its own; the window sees only what it posted.
            }
        }).detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace velmora
