#include "service/platform.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace velmora {

// libcurl's built-in defaults already name the system's CA bundle, and often the folder of
// the same certificates beside it (update-ca-certificates writes both). A handle keeps the
// store it loaded for later connections only when it comes from the file alone; with the
// folder too, every connection parses the whole bundle again, tens of milliseconds of CPU.
void use_system_certificate_store(CURL* handle) {
#if LIBCURL_VERSION_NUM >= 0x075400
    char* bundle = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr &&
        access(bundle, R_OK) == 0) {
        curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
#else
    (void)handle;
#endif
}

std::optional<std::uint64_t> bytes_not_yet_acknowledged(curl_socket_t socket) {
#ifdef __linux__
    int queued = 0;
    if (ioctl(socket, SIOCOUTQ, &queued) == 0 && queued >= 0) {
        return static_cast<std::uint64_t>(queued);
    }
#else
    (void)socket;
#endif
    return std::nullopt;
}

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
