// Save-folder search over a generated tree: 5,000 folders and 20,000 files under two roots.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "settings/save_folder_search.hpp"

namespace fs = std::filesystem;
using velmora::Environment;
using velmora::SearchResult;
using velmora::SearchStats;

namespace {

// Per root 50 top folders of 49 folders each: 2 x (50 + 50 x 49) = 5,000 folders below the
// roots, each with 4 files: 20,000 files.
constexpr int kTopFolders = 50;
constexpr int kSubFolders = 49;
constexpr int kFilesPerFolder = 4;

void touch(const fs::path& file, double seconds) {
    std::ofstream(file, std::ios::binary) << "x";
    const std::chrono::sys_time<std::chrono::milliseconds> when{
        std::chrono::milliseconds(static_cast<long long>(seconds * 1000))};
    fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
}

// Every 97th folder holds a result file, the rest hold other files; later folders are newer.
void fill(const fs::path& folder, int root_index, int& counter, double& newest_time,
          fs::path& newest) {
    fs::create_directories(folder);
    ++counter;
    const bool result = counter % 97 == 0;
    const double time = 1'600'000'000.0 + root_index * 10'000 + counter;
    for (int f = 0; f < kFilesPerFolder; ++f) {
        const bool is_result = result && f == 0;
        touch(folder / (is_result ? std::string("LastSeasonRace.csv")
                                  : "entry" + std::to_string(f) + ".csv"),
              time);
    }
    if (result && time > newest_time) {
        newest_time = time;
        newest = folder;
    }
}

// Builds one root; returns the folder whose result file is newest so far.
fs::path build_root(const fs::path& root, int root_index, double& newest_time) {
    fs::path newest;
    int counter = 0;
    for (int top = 0; top < kTopFolders; ++top) {
        const fs::path top_folder = root / ("season" + std::to_string(top));
        fill(top_folder, root_index, counter, newest_time, newest);
        for (int sub = 0; sub < kSubFolders; ++sub) {
            fill(top_folder / ("race" + std::to_string(sub)), root_index, counter, newest_time,
                 newest);
        }
    }
    return newest;
}

}  // namespace

int main() {
    std::random_device rd;
    const fs::path base =
        fs::temp_directory_path() / ("velmora-bench-search-" + std::to_string(rd()));
    Environment env;
    env.local_app_data = base / "local";
    env.home.folder = base / "home";
    const fs::path root_a = env.local_app_data / "MarblesOnStream";
    const fs::path root_b = base / "home" / "Documents" / "MarblesOnStream";

    double newest_time = -1.0;
    build_root(root_a, 0, newest_time);
    const fs::path expected = build_root(root_b, 1, newest_time);
    // The two roots are listed as well.
    const std::size_t folders = 2u * kTopFolders * (kSubFolders + 1u) + 2u;

    int failures = 0;
    std::vector<double> walls;
    for (int run = 0; run < 6; ++run) {
        std::set<fs::path> seen;
        std::size_t repeats = 0;
        SearchStats stats;
        stats.on_listed = [&](const fs::path& folder) {
            if (!seen.insert(folder).second) ++repeats;
        };
        const auto start = std::chrono::steady_clock::now();
        const SearchResult result = velmora::search_save_folder_in(env, &stats);
        const auto stop = std::chrono::steady_clock::now();
        if (run > 0)
            walls.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
        if (!result.folder || *result.folder != expected || repeats != 0 ||
            stats.folders_listed != folders) {
            ++failures;
        }
        if (run == 5) std::printf("folders_listed: %zu folders\n", stats.folders_listed);
    }
    std::sort(walls.begin(), walls.end());
    std::printf("search_wall: %.2f ms\n", walls[walls.size() / 2]);
    std::printf("search_tree: %zu folders\n", folders);
    std::error_code ec;
    fs::remove_all(base, ec);
    if (failures != 0) {
        std::fprintf(stderr, "search result or listing count wrong in %d runs\n", failures);
        return 1;
    }
    return 0;
}
