#include "settings/save_folder_search.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <vector>

#include "settings/file_io.hpp"
#include "settings/folder_walk.hpp"
#include "settings/path_text.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

const fs::path kGameFolder = "MarblesOnStream";
const std::array<fs::path, 2> kResultFiles = {"LastSeasonRace.csv", "LastSeasonRoyale.csv"};

std::vector<fs::path> candidate_parents(const Environment& env, const fs::path& home) {
    std::vector<fs::path> parents;
    if (!env.local_app_data.empty()) parents.push_back(env.local_app_data);
    if (!env.app_data.empty()) parents.push_back(env.app_data);
    parents.push_back(home / "AppData" / "Local");
    parents.push_back(home / "AppData" / "LocalLow");
    parents.push_back(home / "AppData" / "Roaming");
    parents.push_back(home / "Documents");
    parents.push_back(home / "OneDrive" / "Documents");
    parents.push_back(home / "Saved Games");
    parents.push_back(home);
    return parents;
}

// Existing game folders, each once: paths equal but for letter case are the same folder.
std::vector<fs::path> search_roots(const std::vector<fs::path>& parents) {
    std::vector<fs::path> roots;
    std::vector<std::string> keys;
    for (const auto& parent : parents) {
        fs::path candidate = native_form(parent / kGameFolder);
        std::error_code ec;
        if (!fs::exists(candidate, ec) || ec) continue;
        std::string key = lower_case_text(candidate);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        roots.push_back(std::move(candidate));
    }
    return roots;
}

// Seconds since 1970-01-01 UTC with fractions; 0.0 when the time cannot be read. Not through
// std::filesystem: MinGW's library gives whole seconds, so two results written within one second
// would tie and the wrong folder could win.
double modified_seconds(const fs::path& file) {
    FileStat stat;
    if (stat_path(file, stat) || !stat.exists) return 0.0;
    return stat.mtime_seconds;
}

void count(SearchStats* stats, const fs::path& folder) {
    if (stats == nullptr) return;
    ++stats->folders_listed;
    if (stats->on_listed) stats->on_listed(folder);
}

std::optional<fs::path> newest_result_folder(const std::vector<fs::path>& roots,
                                             SearchStats* stats) {
    std::optional<fs::path> best;
    double best_time = -1.0;
    for (const auto& root : roots) {
        walk_folders(root, [&](const fs::path& folder, const std::vector<fs::path>& others) {
            count(stats, folder);
            for (const auto& name : others) {
                if (std::find(kResultFiles.begin(), kResultFiles.end(), name) ==
                    kResultFiles.end()) {
                    continue;
                }
                const double time = modified_seconds(folder / name);
                if (time > best_time) {
                    best_time = time;
                    best = folder;
                }
            }
            return WalkStep::go_on;
        });
    }
    return best;
}

std::optional<fs::path> usual_save_folder(const std::vector<fs::path>& roots, SearchStats* stats) {
    for (const auto& root : roots) {
        const fs::path usual = root / "Saved" / "SaveGames";
        std::error_code ec;
        // A file of that name is no save folder.
        if (fs::is_directory(usual, ec)) return usual;
        std::optional<fs::path> found;
        walk_folders(root, [&](const fs::path& folder, const std::vector<fs::path>&) {
            count(stats, folder);
            if (lower_case_text(folder.filename()) != "savegames") return WalkStep::go_on;
            found = folder;
            return WalkStep::stop;
        });
        if (found) return found;
    }
    return std::nullopt;
}

}  // namespace

SearchResult search_save_folder_in(const Environment& env, SearchStats* stats) {
    if (!env.home.folder) {
        return {std::nullopt,
                env.home.error.empty() ? "the home folder is unknown" : env.home.error};
    }
    try {
        const auto roots = search_roots(candidate_parents(env, *env.home.folder));
        if (auto found = newest_result_folder(roots, stats)) return {std::move(found), {}};
        return {usual_save_folder(roots, stats), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, std::string("the save-folder search failed: ") + e.what()};
    }
}

SearchResult search_save_folder() {
    try {
        return search_save_folder_in(current_environment());
    } catch (const std::exception& e) {
        return {std::nullopt, std::string("the save-folder search failed: ") + e.what()};
    }
}

}  // namespace velmora
