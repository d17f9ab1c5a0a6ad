/*
 * Tells whether a socket's peer has a given numeric address and port. The peer's binary address
 * becomes text through inet_ntop and is compared as text. A null address, a failed lookup or
 * another address family gives false.
 */
#include "service/socket_peer.hpp"

// The same Berkeley calls on both systems; only where they are declared differs.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string_view>

namespace velmora {

bool is_connected_to(curl_socket_t socket, const char* ip, int port) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (ip == nullptr || getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return false;
    }
    char text[INET6_ADDRSTRLEN] = {};
    int peer_port = 0;
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) == nullptr) return false;
        // The port is kept in network byte order: 8080 is stored as the bytes 1F 90, and ntohs
        // turns it back.
        peer_port = ntohs(v4->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text)) == nullptr) return false;
        peer_port = ntohs(v6->sin6_port);
    } else {
        return false;
    }
    return peer_port == port && std::string_view(text) == ip;
}

}  // namespace velmora
