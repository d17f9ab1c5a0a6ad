#include "signin/platform.hpp"

#include <bcrypt.h>
#include <windows.h>
#include <winsock2.h>

#include <climits>

namespace velmora {

bool fill_secure_random(unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const ULONG chunk = count > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(count);
        if (!BCRYPT_SUCCESS(
                BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        bytes += chunk;
        count -= chunk;
    }
    return true;
}

void set_exclusive_listener_options(socket_t sock) {
    // Without this any other program could bind the same port and read the token.
    BOOL yes = TRUE;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 static_cast<int>(sizeof(yes)));
}

}  // namespace velmora
