#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// A failed file operation: absence told apart from every other failure, with the
// operating system's own description.
struct FileError {
    bool absent = false;
    std::string description;
};

// Reads the whole file into `out` (replacing its content).
std::optional<FileError> read_file(const std::filesystem::path& path, std::string& out);

// Writes `bytes` to `temp`, flushes it to disk, then moves it over `target` in one step,
// replacing a read-only target too, and flushes the move (the folder on POSIX, the moved file
// on Windows). A power cut leaves the old or the new file, never a torn one; once this has
// succeeded, the new one. A failed flush after the move is a failure, though the new file is
// then already in place. Creates no folders.
std::optional<FileError> write_file_replacing(const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::string_view bytes);

// The same with the bytes given as pieces, written one after another, so that a large
// text made of parts never has to be joined into one copy first.
std::optional<FileError> write_file_replacing(const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::span<const std::string_view> pieces);

// The two steps of write_file_replacing, for a caller that has something to do between
// them: writes the pieces to `path` and flushes them to disk (a partly written file is
// removed), then moves `from` over `to` in one step and flushes the folder.
std::optional<FileError> write_file_synced(const std::filesystem::path& path,
                                           std::span<const std::string_view> pieces);
std::optional<FileError> move_replacing(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// Writes `bytes` over `path` directly (emptied, then written), without a temporary file.
std::optional<FileError> write_file_plain(const std::filesystem::path& path,
                                          std::string_view bytes);

// Creates the folder and its missing parents; fine if it already exists.
std::optional<FileError> make_folders(const std::filesystem::path& folder);

struct FileStat {
    bool exists = false;
    bool is_folder = false;
    std::int64_t mtime_ms = 0;   // modification time, milliseconds since 1970-01-01 UTC
    double mtime_seconds = 0.0;  // the same with the full fraction the OS gives
    std::uint64_t size = 0;
};

// Status of a path (following links). Absence comes back as exists=false, no error;
// any other failure as an error.
std::optional<FileError> stat_path(const std::filesystem::path& path, FileStat& out);

}  // namespace velmora
