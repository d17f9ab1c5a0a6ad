#include "service/platform.hpp"

#include <winsock2.h>

#include <cstddef>

namespace velmora {

void use_system_certificate_store(CURL* handle) {
#ifdef CURLSSLOPT_NATIVE_CA
    // A libcurl built on OpenSSL ignores the Windows store unless asked; Schannel uses it anyway.
    // An older runtime that rejects the flag still verifies, against its own bundle.
    // OpenSSL builds read the Windows store again for every connection (libcurl keeps only a
    // store loaded from a file between connections); Schannel builds leave that to Windows.
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#else
    (void)handle;
#endif
}

namespace {

// SIO_TCP_INFO and TCP_INFO_v0 of Windows 10 1703, which the headers declare only for builds
// aimed at that version or later; the layout is the OS's.
constexpr DWORD TCP_INFO_REQUEST = _WSAIORW(IOC_VENDOR, 39);
struct TcpInfoV0 {
    int State;
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};

}  // namespace

std::optional<std::uint64_t> bytes_not_yet_acknowledged(curl_socket_t socket) {
    // Older systems (and Wine) refuse the request, and then nothing is known.
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD returned = 0;
    if (WSAIoctl(socket, TCP_INFO_REQUEST, &version, sizeof(version), &info, sizeof(info),
                 &returned, nullptr, nullptr) != 0 ||
        returned < offsetof(TcpInfoV0, Cwnd)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.BytesInFlight);
}

}  // namespace velmora
