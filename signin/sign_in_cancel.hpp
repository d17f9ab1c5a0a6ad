#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace velmora {

// Lets any thread end a running sign-in's wait for the browser. Once cancelled it stays
// cancelled: use a fresh one for every sign-in.
class SignInCancel {
public:
    void cancel();
    bool cancelled() const { return _cancelled.load(); }

private:
    friend class CancelWatch;
    std::atomic<bool> _cancelled{false};
    std::mutex _mutex;  // guards _wake
    std::function<void()> _wake;
};

// Runs `wake` on every cancel() while it lives; once destroyed, `wake` is no longer running
// and will not run again.
class CancelWatch {
public:
    CancelWatch(SignInCancel* cancel, std::function<void()> wake);
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

private:
    SignInCancel* _cancel;
};

}  // namespace velmora
