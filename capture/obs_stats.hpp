#pragma once

#include "capture/event_sink.hpp"
#include "settings/json_text.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

// Statistics key in the server's answer -> overlay file in the program folder, in order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> OBS_FILES{{
    {"total_pts", "Velmora_TotalPoints.txt"},
    {"pts_today", "Velmora_PointsToday.txt"},
    {"world_records", "Velmora_WorldRecords.txt"},
    {"avg_ppr", "Velmora_AvgPointsPerRace.txt"},
}};

// The text written to a file for one value of the answer (absent -> "0").
std::string obs_value_text(const Json* value);

// Every writer of the overlay files takes turns through one process-wide lock, held from
// a refresh's request to its last written file.
void ensure_obs_files(const std::filesystem::path& program_folder);
void write_obs_stats(const std::filesystem::path& program_folder, const Json& answer);
void fetch_obs_stats(const std::string& server, const std::string& login,
                     const std::filesystem::path& program_folder, const EventSink& sink);

// One refresh on a worker thread that never holds up the end of the program. One refresh runs
// at a time in the whole program: asked for while one runs, it runs right after that one,
// and any number of such asks make one run.
void start_obs_refresh(std::string server, std::string login, std::filesystem::path program_folder,
                       EventSink sink);

}  // namespace velmora
