#include "support/loopback_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace velmora::test {

namespace {

SOCKET handle(Socket socket) {
    return static_cast<SOCKET>(socket);
}

// Winsock is started once, for the life of the test program.
void start_winsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

}  // namespace

Socket listen_on_loopback(int port) {
    start_winsock();
    const SOCKET listener =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == INVALID_SOCKET) return NO_SOCKET;
    // No SO_REUSEADDR: on Windows it would let another listener share the port. Listening
    // again on the port after set_up(false) works without it there.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        ::closesocket(listener);
        return NO_SOCKET;
    }
    return static_cast<Socket>(listener);
}

int local_port(Socket listener) {
    sockaddr_in address{};
    int size = sizeof address;
    ::getsockname(handle(listener), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

bool wait_readable(Socket socket, std::chrono::milliseconds limit) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(handle(socket), &ready);
    timeval wait{static_cast<long>(limit.count() / 1000),
                 static_cast<long>(limit.count() % 1000 * 1000)};
    return ::select(0, &ready, nullptr, nullptr, &wait) > 0;
}

Socket accept_connection(Socket listener) {
    const SOCKET connection = ::accept(handle(listener), nullptr, nullptr);
    if (connection == INVALID_SOCKET) return NO_SOCKET;
    SetHandleInformation(reinterpret_cast<HANDLE>(connection), HANDLE_FLAG_INHERIT, 0);
    return static_cast<Socket>(connection);
}

long receive(Socket connection, char* buffer, std::size_t size) {
    return ::recv(handle(connection), buffer, static_cast<int>(size), 0);
}

bool peer_left(Socket connection) {
    // Called once the socket is readable, so the peek does not block.
    char probe;
    return ::recv(handle(connection), &probe, 1, MSG_PEEK) <= 0;
}

bool send_all(Socket connection, std::string_view bytes) {
    while (!bytes.empty()) {
        const int sent =
            ::send(handle(connection), bytes.data(), static_cast<int>(bytes.size()), 0);
        if (sent == SOCKET_ERROR) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void close_socket(Socket socket) {
    ::closesocket(handle(socket));
}

void close_with_reset(Socket connection) {
    const linger hard{1, 0};
    ::setsockopt(handle(connection), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                 sizeof hard);
    ::closesocket(handle(connection));
}

void shutdown_sending(Socket connection) {
    ::shutdown(handle(connection), SD_SEND);
}

}  // namespace velmora::test
