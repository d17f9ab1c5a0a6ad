#include "settings/file_io.hpp"

#include "settings/platform_files.hpp"

namespace velmora {

std::optional<FileError> read_file(const std::filesystem::path& path, std::string& out) {
    return platform::read_file(path, out);
}

std::optional<FileError> write_file_replacing(const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::string_view bytes) {
    return platform::write_file_replacing(target, temp, std::span(&bytes, 1));
}

std::optional<FileError> write_file_replacing(const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::span<const std::string_view> pieces) {
    return platform::write_file_replacing(target, temp, pieces);
}

std::optional<FileError> write_file_synced(const std::filesystem::path& path,
                                           std::span<const std::string_view> pieces) {
    return platform::write_file_synced(path, pieces);
}

std::optional<FileError> move_replacing(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
    return platform::move_replacing(from, to);
}

std::optional<FileError> write_file_plain(const std::filesystem::path& path,
                                          std::string_view bytes) {
    return platform::write_file_plain(path, bytes);
}

std::optional<FileError> make_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return std::nullopt;
    FileStat status;
    if (auto error = platform::stat_path(folder, status)) return error;
    if (status.exists && status.is_folder) return std::nullopt;
    if (!status.exists) {
        const std::filesystem::path parent = folder.parent_path();
        if (!parent.empty() && parent != folder) {
            if (auto error = make_folders(parent)) return error;
        }
    }
    // An existing non-folder makes the OS report its own error here.
    return platform::make_folder(folder);
}

std::optional<FileError> stat_path(const std::filesystem::path& path, FileStat& out) {
    return platform::stat_path(path, out);
}

}  // namespace velmora
