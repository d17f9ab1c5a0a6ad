#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The text with the value of every credential it carries replaced by "[hidden]": OAuth
// tokens, API keys and passwords after their key in a query (URL-encoded too), fragment, form
// or JSON ("access_token=…", "\"client_secret\": \"…\"", the same escaped inside a JSON
// string), "Authorization:", "X-Api-Key:" and "Cookie:" headers, "Bearer …" or "OAuth …"
// with or without a header, and the password of "scheme://user:password@host". Everything
// else is left as it is.
std::string hide_secrets(std::string_view text);

}  // namespace velmora
