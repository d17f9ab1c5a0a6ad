#pragma once

#include "capture/event_sink.hpp"
#include "settings/json_text.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// Each WATCHED name, in order, with whether an entry of that name exists in the folder.
using FileStatus = std::vector<std::pair<std::string, bool>>;

bool folder_exists(const std::filesystem::path& folder);  // false when it cannot be told
FileStatus file_status(const std::filesystem::path& folder);

// The start-up report on the save folder, through `sink`.
void check_files(const std::filesystem::path& folder, const EventSink& sink);

// {streamer_username, folder_exists, files} in that order.
Json heartbeat_body(const std::string& login, const std::filesystem::path& folder);

// POST /ingest/ping; every failure silent.
void send_heartbeat(const std::string& server, const std::string& login,
                    const std::filesystem::path& folder);

}  // namespace velmora
