#include "service/platform.hpp"

namespace velmora {

// libcurl's built-in defaults already name the system's CA bundle here.
void use_system_certificate_store(CURL* /*handle*/) {}

}  // namespace velmora
