#pragma once

#include <curl/curl.h>

namespace velmora {

// Whether the socket is connected to that address (numeric, as libcurl reports it) and port.
bool is_connected_to(curl_socket_t socket, const char* ip, int port);

}  // namespace velmora
