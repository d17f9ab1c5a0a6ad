#include "ui/platform.hpp"

namespace velmora {

// Only the Windows installer looks for the mark.
void hold_running_mark() {}

}  // namespace velmora
