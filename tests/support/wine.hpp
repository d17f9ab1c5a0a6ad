#pragma once

namespace velmora::test {

// Whether this Windows program runs under Wine, which answers some system calls otherwise than
// Windows does; false on every other system.
bool under_wine();

}  // namespace velmora::test
