#include "capture/delivery.hpp"

#include "service/endpoints.hpp"
#include "service/http_client.hpp"

#include <exception>

namespace velmora {

namespace {

// Present and not null, false, zero, "", [] or {}.
bool is_set(const Json& answer, const char* name) {
    const auto found = answer.find(name);
    if (found == answer.end()) return false;
    const Json& value = *found;
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
        case Json::value_t::discarded:
            return false;
    }
    return false;
}

// A text as itself, a fraction or exponent number by the digits rule ("inf" beyond the
// double range), anything else as its JSON text.
std::string message_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) return format_double(value.get<double>());
    return to_compact_text(value);
}

// Whole numbers in decimal; absent or null "?"; anything else as message_text.
std::string entries_text(const Json& answer) {
    const auto found = answer.find("entries_saved");
    if (found == answer.end() || found->is_null()) return "?";
    return message_text(*found);
}

std::string holder_text(const Json& answer) {
    const auto found = answer.find("wr_holder");
    if (found == answer.end() || found->is_null()) return "?";
    return message_text(*found);
}

void report(const EventSink& sink, const std::string& message, const char* level) {
    if (sink) sink(message, level);
}

Delivery report_no_answer(const HttpResponse& response, const EventSink& sink) {
    switch (response.failure) {
        case HttpFailure::cannot_connect:
            report(sink, "Cannot reach server — result queued, will retry.", "error");
            break;
        case HttpFailure::timed_out:
            report(sink, "Server timed out — result queued, will retry.", "error");
            break;
        default:
            report(sink, "Send failed: " + response.error + " — result queued, will retry.",
                   "error");
            break;
    }
    return Delivery::retry;
}

Delivery judge_answer(const HttpResponse& response, bool race, const EventSink& sink) {
    const std::string label = race ? "Race" : "Royale";
    const Json answer = answer_object(response).value_or(Json::object());
    const long status = response.status;
    const std::string code = std::to_string(status);

    if (status == 409) {
        report(
            sink,
            label + " not saved — Twitch shows you offline. Results only save while you're live.",
            "error");
        return Delivery::drop;
    }
    // 408 and 429 say "try again later" as plainly as a server error does.
    if (status >= 500 || status == 408 || status == 429) {
        report(sink, label + " ingest server error (" + code + ") — queued, will retry.", "error");
        return Delivery::retry;
    }
    if (status >= 400) {
        const std::string detail =
            is_set(answer, "detail") ? message_text(answer.at("detail")) : std::string("bad data");
        report(sink, label + " ingest error (" + code + "): " + detail + " — discarded.", "error");
        return Delivery::drop;
    }

    const std::string entries = entries_text(answer);
    if (!race) {
        report(sink, "Royale saved — " + entries + " players", "success");
        return Delivery::ok;
    }
    std::string map_part;
    if (is_set(answer, "map_name"))
        map_part = " on \"" + message_text(answer.at("map_name")) + "\"";
    report(sink, "Race saved" + map_part + " — " + entries + " players", "success");
    if (is_set(answer, "new_world_record")) {
        report(sink, "  🏅 NEW WORLD RECORD — " + holder_text(answer) + "!", "wr");
    }
    return Delivery::ok;
}

}  // namespace

Delivery deliver_item(const std::string& server, const Json& item, const EventSink& sink,
                      int timeout_seconds) {
    try {
        const bool race = item.is_object() && item.contains("kind") && item["kind"] == "race";
        Json payload = Json::object();
        if (item.is_object() && item.contains("payload") && item["payload"].is_object()) {
            payload = item["payload"];
        }
        const std::string url =
            strip_trailing_slashes(server) + (race ? "/ingest/race" : "/ingest/royale");
        const HttpResponse response =
            http_post_json(url, to_compact_text(payload), timeout_seconds);
        if (!response.answered()) return report_no_answer(response, sink);
        return judge_answer(response, race, sink);
    } catch (const std::exception& error) {
        report(sink, std::string("Send failed: ") + error.what() + " — result queued, will retry.",
               "error");
        return Delivery::retry;
    }
}

void flush_outbox(Outbox& outbox, const std::function<Delivery(const Json&)>& send,
                  const EventSink& sink) {
    const std::unique_lock<std::mutex> turn = outbox.flush_turn();
    const std::size_t count = outbox.size();
    if (count == 0) return;
    if (count > 1) report(sink, "Sending " + std::to_string(count) + " pending result(s)…", "info");
    while (std::optional<Json> item = outbox.front()) {
        Delivery outcome = Delivery::retry;
        try {
            outcome = send(*item);
        } catch (const std::exception&) {
            outcome = Delivery::retry;
        }
        if (outcome == Delivery::retry) return;
        outbox.remove_front(*item, sink);
    }
}

}  // namespace velmora
