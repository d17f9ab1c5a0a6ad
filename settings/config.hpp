#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/file_io.hpp"
#include "settings/json_text.hpp"
#include "settings/locations.hpp"

namespace velmora {

// The settings record: the top-level object of the settings file. Never fails: a missing,
// unreadable or invalid file, or one that does not hold an object, gives an empty record.
Json load_cfg(const std::filesystem::path& file = locations().config_path);

// Creates the folders above `file` and replaces it with the record, through a temporary
// file beside it, so a failed write leaves the old file whole. The error is for tests and
// logs; the program goes on either way.
std::optional<FileError> save_cfg(const Json& record,
                                  const std::filesystem::path& file = locations().config_path);

// The known keys hold text. A value of another kind (only a hand edit can put one there)
// counts as absent for the program, and is still written back unchanged.
bool cfg_has(const Json& record, std::string_view key);
std::string cfg_text(const Json& record, std::string_view key);

// Replaces the value in its place, or adds the key at the end.
void cfg_set(Json& record, std::string_view key, std::string_view value);

// The setting `server_url` when present, even when empty; else SERVER_URL.
std::string server_address(const Json& record);

}  // namespace velmora
