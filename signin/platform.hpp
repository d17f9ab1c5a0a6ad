#pragma once

#include <httplib.h>

#include <cstddef>

namespace velmora {

// Fills the buffer from the operating system's secure random source; false when it cannot.
bool fill_secure_random(unsigned char* bytes, std::size_t count);

// Socket options of the loopback listener: no other socket may share its port.
void set_exclusive_listener_options(socket_t sock);

}  // namespace velmora
