#include "settings/folder_walk.hpp"

#include <system_error>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Lists the folder once: the sub-folders to enter and the names of the other entries.
bool list_folder(const fs::path& folder, std::vector<fs::path>& enter,
                 std::vector<fs::path>& others) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (const fs::directory_iterator end{}; it != end;) {
        const fs::directory_entry& entry = *it;
        std::error_code kind_error;
        if (entry.is_directory(kind_error)) {
            // Links (and junctions) to folders are not entered: they may lead anywhere,
            // back up the tree included.
            std::error_code own_error;
            if (entry.symlink_status(own_error).type() == fs::file_type::directory && !own_error) {
                enter.push_back(entry.path());
            }
        } else {
            others.push_back(entry.path().filename());
        }
        it.increment(ec);
        if (ec) return false;
    }
    return true;
}

}  // namespace

void walk_folders(const fs::path& root, const FolderVisit& visit) {
    std::vector<fs::path> pending{root};
    std::vector<fs::path> enter;
    std::vector<fs::path> others;
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        enter.clear();
        others.clear();
        if (!list_folder(folder, enter, others)) continue;
        if (visit(folder, others) == WalkStep::stop) return;
        // Pushed in reverse so that the first listed sub-folder is walked first.
        for (auto it = enter.rbegin(); it != enter.rend(); ++it) pending.push_back(std::move(*it));
    }
}

}  // namespace velmora
