#include "signin/authorization.hpp"

#include "signin/form_encoding.hpp"
#include "signin/platform.hpp"

#include <array>

namespace velmora {

std::string redirect_address(int port) {
    return "http://localhost:" + std::to_string(port) + "/callback";
}

std::string authorization_url(std::string_view authorize_base, std::string_view client_id,
                              std::string_view redirect, std::string_view state) {
    const FormMembers query = {
        {"client_id", std::string(client_id)},
        {"redirect_uri", std::string(redirect)},
        {"response_type", "token"},
        {"scope", ""},
        // Ties the answer to this sign-in: a page elsewhere cannot hand the listener a token.
        {"state", std::string(state)},
    };
    return std::string(authorize_base) + "/oauth2/authorize?" + form_query(query);
}

std::optional<std::string> new_sign_in_state() {
    std::array<unsigned char, 32> bytes{};
    if (!fill_secure_random(bytes.data(), bytes.size())) return std::nullopt;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        text += HEX[b >> 4];
        text += HEX[b & 0x0F];
    }
    return text;
}

}  // namespace velmora
