#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The text with the value of every credential it carries replaced by "[hidden]": OAuth
// tokens in a query, fragment, form or JSON ("access_token=…", "\"client_secret\": \"…\""),
// and "Bearer …" or "OAuth …" authorisations. Everything else is left as it is.
std::string hide_secrets(std::string_view text);

}  // namespace velmora
