#include "service/platform.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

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

}  // namespace velmora
