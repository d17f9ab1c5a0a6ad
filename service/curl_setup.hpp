#pragma once

#include <curl/curl.h>

#include <string>

namespace velmora {

// libcurl's one global initialisation, done once for the whole program, from whichever thread
// asks first. Every transfer asks before making its first handle.
CURLcode curl_ready();

// The User-Agent every request of the program sends.
std::string companion_user_agent();

}  // namespace velmora
