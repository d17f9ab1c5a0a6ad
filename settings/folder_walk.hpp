#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace velmora {

enum class WalkStep { go_on, stop };

// Called once per listed folder with the names of its entries that are not folders
// (an entry whose kind cannot be told counts as not a folder).
using FolderVisit = std::function<WalkStep(const std::filesystem::path& folder,
                                           const std::vector<std::filesystem::path>& others)>;

// Top-down, depth-first walk from `root`: each folder is listed once and visited before its
// sub-folders, which follow one after another in listing order, each completely before the
// next. A link to a folder counts as a folder but is not entered; a folder that cannot be
// listed is skipped with everything below it. Never throws file-system errors.
void walk_folders(const std::filesystem::path& root, const FolderVisit& visit);

}  // namespace velmora
