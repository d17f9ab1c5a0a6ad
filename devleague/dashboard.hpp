#pragma once

#include "devleague/league_store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::devleague {

// What the dashboard page shows: one streamer's figures and results, newest first.
struct DashboardView {
    std::vector<std::string> streamers;
    std::string streamer;  // empty while nothing is stored
    ObsStats stats;
    std::vector<StoredResult> results;
    std::optional<Heartbeat> heartbeat;
    bool chat_active = false;
    std::int64_t now = 0;
    std::int64_t total_results = 0;
};

// A plain page: no script, no outside resource; every text from a result is escaped.
std::string render_dashboard(const DashboardView& view);

std::string escape_html(std::string_view text);

}  // namespace velmora::devleague
