#pragma once

// The few socket calls the scripted server makes, for POSIX and for Winsock. Sockets are
// never inherited: a program started by a test must not keep the port open for us.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::test {

using Socket = std::intptr_t;
inline constexpr Socket NO_SOCKET = -1;

// Listening on 127.0.0.1:`port` (0: any free port), or NO_SOCKET.
Socket listen_on_loopback(int port);
int local_port(Socket listener);
// True when a read (or an accept) will not block, false when `limit` passed first.
bool wait_readable(Socket socket, std::chrono::milliseconds limit);
Socket accept_connection(Socket listener);
// Bytes read, 0 when the peer closed, below 0 on an error.
long receive(Socket connection, char* buffer, std::size_t size);
// After wait_readable: the peer closed or reset the connection (no data waiting).
bool peer_left(Socket connection);
bool send_all(Socket connection, std::string_view bytes);
void close_socket(Socket socket);
void close_with_reset(Socket connection);  // the peer sees a reset (RST)
void shutdown_sending(Socket connection);

}  // namespace velmora::test
