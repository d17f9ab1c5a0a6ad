#include "signin/sign_in_cancel.hpp"

#include <utility>

namespace velmora {

void SignInCancel::cancel() {
    _cancelled.store(true);
    const std::lock_guard lock(_mutex);
    if (_wake) _wake();
}

CancelWatch::CancelWatch(SignInCancel* cancel, std::function<void()> wake) : _cancel(cancel) {
    if (!_cancel) return;
    const std::lock_guard lock(_cancel->_mutex);
    _cancel->_wake = std::move(wake);
}

CancelWatch::~CancelWatch() {
    if (!_cancel) return;
    const std::lock_guard lock(_cancel->_mutex);
    _cancel->_wake = nullptr;
}

}  // namespace velmora
