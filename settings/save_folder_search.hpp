#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "settings/environment.hpp"

namespace velmora {

// The folder found (or none), or the one-line reason why the search could not run.
struct SearchResult {
    std::optional<std::filesystem::path> folder;
    std::optional<std::string> error;
};

// What a search did, for measurements.
struct SearchStats {
    std::size_t folders_listed = 0;
    std::function<void(const std::filesystem::path&)> on_listed;  // optional
};

// Finds the game's save folder inside the `MarblesOnStream` folders under the usual per-user
// folders: the folder holding the most recently written result file, else the game's usual
// save folder. Reads the environment at every call and shares nothing: any thread may run it.
SearchResult search_save_folder();

// The same with the environment given.
SearchResult search_save_folder_in(const Environment& env, SearchStats* stats = nullptr);

}  // namespace velmora
