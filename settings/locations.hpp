#pragma once

#include <filesystem>

#include "settings/environment.hpp"

namespace velmora {

// Every place on disk the program uses. A location built on an unset or empty
// environment variable is relative and so resolved against the current folder at each use.
struct Locations {
    std::filesystem::path settings_folder;    // APPDATA/Velmora
    std::filesystem::path config_path;        // settings folder/config.json
    std::filesystem::path queue_path;         // settings folder/outbox.json
    std::filesystem::path default_save_path;  // LOCALAPPDATA/MarblesOnStream/Saved/SaveGames
    std::filesystem::path log_folder;         // LOCALAPPDATA/Velmora/logs
    std::filesystem::path crash_folder;       // LOCALAPPDATA/Velmora/crashes
    std::filesystem::path updates_folder;     // LOCALAPPDATA/Velmora/updates: downloaded installers
    std::filesystem::path exe_dir;            // beside the executable: overlay stats files
    std::filesystem::path base_dir;           // the program's resource files ("logo.ico")
};

Locations locations_from(const Environment& env);

// Fixed from the environment on the first call; call it once when the program starts so
// that later changes of the environment do not move anything.
const Locations& locations();

}  // namespace velmora
