#include "ui/timer_job.hpp"

namespace velmora {

TimerJob::TimerJob() {
    _timer.setSingleShot(true);
    QObject::connect(&_timer, &QTimer::timeout, [this] {
        // The action may start this job again; run a copy and keep nothing of it.
        auto action = std::move(_action);
        _action = nullptr;
        if (action) action();
    });
}

void TimerJob::start(std::chrono::milliseconds delay, std::function<void()> action) {
    _action = std::move(action);
    _timer.start(delay);
}

void TimerJob::cancel() {
    _timer.stop();
    _action = nullptr;
}

}  // namespace velmora
