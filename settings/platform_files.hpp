#pragma once

// The operating system's side of file_io: one implementation per OS, in
// platform_posix.cpp and platform_win.cpp.

#include "settings/file_io.hpp"

namespace velmora::platform {

std::optional<FileError> read_file(const std::filesystem::path& path, std::string& out);

std::optional<FileError> write_file_replacing(const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::span<const std::string_view> pieces);

std::optional<FileError> write_file_synced(const std::filesystem::path& path,
                                           std::span<const std::string_view> pieces);

std::optional<FileError> move_replacing(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

std::optional<FileError> write_file_plain(const std::filesystem::path& path,
                                          std::string_view bytes);

// Creates one folder whose parent exists; an existing folder counts as success.
std::optional<FileError> make_folder(const std::filesystem::path& folder);

std::optional<FileError> stat_path(const std::filesystem::path& path, FileStat& out);

#ifndef _WIN32
// Flushes an open folder to disk: 0 or the errno. Tests replace it to see what a failing
// flush does, which no file system here does on demand; returns the one it replaced.
using FolderSync = int (*)(int folder_fd);
FolderSync replace_folder_sync(FolderSync sync);
#endif

}  // namespace velmora::platform
