#include "ui/worker.hpp"

#include <exception>
#include <thread>

namespace velmora {

bool start_worker(std::function<void()> job) {
    try {
        std::thread([job = std::move(job)] {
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
