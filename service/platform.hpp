#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>

namespace velmora {

// Points the handle's certificate checks at the operating system's own trust store, in the
// form libcurl can keep loaded between connections where there is one. Verification stays on
// whatever this manages to set.
void use_system_certificate_store(CURL* handle);

// Bytes of the connection that the OS still holds for sending: handed over by libcurl but not
// yet acknowledged by the peer. It falls while the network carries the end of a request that
// libcurl's own counters already count as sent. Nothing where the OS cannot tell.
std::optional<std::uint64_t> bytes_not_yet_acknowledged(curl_socket_t socket);

}  // namespace velmora
