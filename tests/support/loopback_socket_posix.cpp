#include "support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::test {

namespace {

int fd(Socket socket) {
    return static_cast<int>(socket);
}

}  // namespace

Socket listen_on_loopback(int port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return NO_SOCKET;
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        ::close(listener);
        return NO_SOCKET;
    }
    return listener;
}

int local_port(Socket listener) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd(listener), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

bool wait_readable(Socket socket, std::chrono::milliseconds limit) {
    pollfd ready{fd(socket), POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) > 0;
}

Socket accept_connection(Socket listener) {
    const int connection = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return connection < 0 ? NO_SOCKET : connection;
}

long receive(Socket connection, char* buffer, std::size_t size) {
    return static_cast<long>(::recv(fd(connection), buffer, size, 0));
}

bool peer_left(Socket connection) {
    char probe;
    const ssize_t got = ::recv(fd(connection), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool send_all(Socket connection, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd(connection), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void close_socket(Socket socket) {
    ::close(fd(socket));
}

void close_with_reset(Socket connection) {
    linger hard{1, 0};
    ::setsockopt(fd(connection), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd(connection));
}

void shutdown_sending(Socket connection) {
    ::shutdown(fd(connection), SHUT_WR);
}

}  // namespace velmora::test
