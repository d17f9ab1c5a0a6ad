#include "signin/client_id.hpp"

#include "service/endpoints.hpp"

namespace velmora {

std::string fetch_client_id(std::string_view server) {
    try {
        const std::optional<Json> answer = answer_object(get_config(server));
        if (!answer) return {};
        const auto id = answer->find("twitch_client_id");
        if (id == answer->end() || !id->is_string()) return {};
        return id->get<std::string>();
    } catch (...) {
        return {};
    }
}

}  // namespace velmora
