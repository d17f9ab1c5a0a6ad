#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::platform {

// Opens (creating if needed) `lock_file` and takes an exclusive lock on it without waiting.
// On success the handle is kept open, and so the lock held, until the process ends; it is
// not inherited by child processes. Other programs may open the file meanwhile (on Windows it
// is shared for reading, writing and deletion). On failure returns a description: a fixed
// sentence when another process holds the lock (and `held_elsewhere` set), else the OS's own;
// only the lock itself, never a refused open, counts as held elsewhere.
std::optional<std::string> hold_exclusive_file_lock(const std::filesystem::path& lock_file,
                                                    bool& held_elsewhere);

}  // namespace velmora::platform
