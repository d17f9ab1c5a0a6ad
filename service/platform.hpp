#pragma once

#include <curl/curl.h>

namespace velmora {

// Points the handle's certificate checks at the operating system's own trust store, in the
// form libcurl can keep loaded between connections where there is one. Verification stays on
// whatever this manages to set.
void use_system_certificate_store(CURL* handle);

}  // namespace velmora
