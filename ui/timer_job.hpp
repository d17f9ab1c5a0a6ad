#pragma once

#include <QTimer>

#include <chrono>
#include <functional>

namespace velmora {

// One pending one-shot timer of the UI thread, held by a field: starting it again replaces
// the pending run, cancelling an expired or idle job does nothing.
class TimerJob {
public:
    TimerJob();
    TimerJob(const TimerJob&) = delete;
    TimerJob& operator=(const TimerJob&) = delete;

    void start(std::chrono::milliseconds delay, std::function<void()> action);
    void cancel();
    bool pending() const { return _timer.isActive(); }
    int interval_ms() const { return _timer.interval(); }

private:
    QTimer _timer;
    std::function<void()> _action;
};

}  // namespace velmora
