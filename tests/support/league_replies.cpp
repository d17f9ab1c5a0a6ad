#include "support/league_replies.hpp"
#include "settings/program_version.hpp"

#include <algorithm>

namespace velmora::test {

namespace {

std::string text_member(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Json body_of(const Request& request) {
    const std::optional<Json> body = parse_json(request.body);
    return body && body->is_object() ? *body : Json::object();
}

}  // namespace

bool is_ingest(const Request& request) {
    return request.method == "POST" &&
           (request.target.ends_with("/ingest/race") || request.target.ends_with("/ingest/royale"));
}

Reply usual_answer(const Request& request) {
    const std::string& path = request.target;
    if (path == "/admin/season/active") return Reply::json(200, R"({"season": {"name": "S"}})");
    if (path == "/companion/version") {
        return Reply::json(200, R"({"version": ")" VELMORA_PROGRAM_VERSION R"("})");
    }
    if (path.starts_with("/streamer/settings/")) {
        return Reply::json(200, R"({"token_linked": true})");
    }
    if (path.starts_with("/ingest/ping")) return Reply::json(200, R"({"chat_active": true})");
    if (path.starts_with("/leaderboard/")) {
        return Reply::json(200,
                           R"({"total_pts": 1, "pts_today": 1, "world_records": 0, "avg_ppr": 1})");
    }
    return Reply::json(404, R"({"detail": "not found"})");
}

Reply accepted() {
    return Reply::json(200, R"({"entries_saved": 3})");
}

std::string posted_snapshot(const Request& request) {
    return snapshot_of(text_member(body_of(request), "csv_content"));
}

bool carries(const Request& request, const GameResult& result) {
    const Json body = body_of(request);
    return request.target.ends_with("/ingest/" + result.kind) &&
           text_member(body, "streamer_username") == "ann" &&
           text_member(body, "csv_content") == result.result_text &&
           text_member(body, "summary_csv_content") == result.summary_text;
}

std::optional<std::set<std::string>> outbox_snapshots(const std::string& text) {
    const std::optional<Json> parsed = parse_json(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::set<std::string> ids;
    for (const Json& item : *parsed) {
        if (!item.is_object() || !item.contains("payload") || !item["payload"].is_object()) {
            return std::nullopt;
        }
        ids.insert(snapshot_of(text_member(item["payload"], "csv_content")));
    }
    return ids;
}

std::vector<std::string> accepted_in_order(const std::vector<Exchange>& exchanges) {
    std::vector<const Exchange*> whole;
    for (const Exchange& exchange : exchanges) {
        if (is_ingest(exchange.request) && exchange.status == 200 && exchange.whole) {
            whole.push_back(&exchange);
        }
    }
    std::sort(whole.begin(), whole.end(), [](const Exchange* a, const Exchange* b) {
        return a->request.arrived < b->request.arrived;
    });
    std::vector<std::string> ids;
    for (const Exchange* exchange : whole) {
        const std::string id = posted_snapshot(exchange->request);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

}  // namespace velmora::test
