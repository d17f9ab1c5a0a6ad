#pragma once

#include <chrono>
#include <functional>

namespace velmora::test {

// Polls every 50 ms until done() holds; false when the limit passed first.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace velmora::test
