#include "service/platform.hpp"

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

}  // namespace velmora
