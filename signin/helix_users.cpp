#include "signin/helix_users.hpp"

#include "service/endpoints.hpp"
#include "service/http_client.hpp"

namespace velmora {

std::optional<TwitchAccount> lookup_twitch_account(std::string_view helix_base,
                                                   const std::string& client_id,
                                                   const std::string& token) {
    const HttpHeaders headers = {{"Authorization", "Bearer " + token}, {"Client-Id", client_id}};
    const std::optional<Json> answer = answer_object(
        http_get(std::string(helix_base) + "/helix/users", HELIX_TIMEOUT_SECONDS, headers));
    if (!answer) return std::nullopt;
    const auto data = answer->find("data");
    if (data == answer->end() || !data->is_array() || data->empty()) return std::nullopt;
    const Json& user = data->front();
    if (!user.is_object()) return std::nullopt;
    const auto login = user.find("login");
    const auto display = user.find("display_name");
    if (login == user.end() || !login->is_string() || display == user.end() ||
        !display->is_string()) {
        return std::nullopt;
    }
    // An empty login would become the streamer login of every later server call.
    if (login->get_ref<const std::string&>().empty()) return std::nullopt;
    return TwitchAccount{login->get<std::string>(), display->get<std::string>()};
}

}  // namespace velmora
