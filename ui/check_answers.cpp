#include "ui/check_answers.hpp"

#include "service/endpoints.hpp"

namespace velmora {
namespace {

bool is_empty_text(const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>().empty();
}

bool is_zero(const Json& value) {
    if (value.is_number_integer() || value.is_number_unsigned()) return value == 0;
    return value.is_number_float() && value.get<double>() == 0.0;
}

}  // namespace

bool json_truth(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return !is_zero(value);
    if (value.is_string()) return !is_empty_text(value);
    // Json::empty() is false for every scalar, text included: only containers ask it.
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

std::string json_display_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return to_compact_text(value);
}

std::optional<std::string> season_label(const HttpResponse& answer) {
    const std::optional<Json> body = answer_object(answer);
    if (!body) return std::nullopt;
    const auto season = body->find("season");
    if (season == body->end() || !json_truth(*season)) return "No active season";
    if (!season->is_object()) return std::nullopt;
    const auto name = season->find("name");
    if (name == season->end()) return std::nullopt;
    return json_display_text(*name);
}

bool chat_active(const HttpResponse& answer) {
    const std::optional<Json> body = answer_object(answer);
    if (!body) return false;
    const auto active = body->find("chat_active");
    return active != body->end() && json_truth(*active);
}

std::optional<bool> token_linked(const HttpResponse& answer) {
    const std::optional<Json> body = answer_object(answer);
    if (!body) return std::nullopt;
    const auto linked = body->find("token_linked");
    return linked != body->end() && json_truth(*linked);
}

std::optional<std::string> offered_update(const HttpResponse& answer, std::string_view current) {
    const std::optional<Json> body = answer_object(answer);
    if (!body) return std::nullopt;
    const auto version = body->find("version");
    if (version == body->end()) return std::nullopt;
    const Json& offered = *version;
    const bool empty = offered.is_null() || (offered.is_boolean() && !offered.get<bool>()) ||
                       is_zero(offered) || is_empty_text(offered);
    if (empty) return std::nullopt;
    if (offered.is_string() && offered.get<std::string>() == current) return std::nullopt;
    return json_display_text(offered);
}

}  // namespace velmora
