#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// Takes the exclusive, cross-process lock that guards the outbox in `settings_folder`
// ("outbox.lock" beside it), held for the rest of the process's life and released by the
// OS if the process dies. Creates the folder if needed. Idempotent within a process.
// On failure (another copy holds it, or the OS refuses) returns its description.
// `held_elsewhere`, when given, tells whether another process holds it (rather than the OS
// refusing the folder or the file).
std::optional<std::string> acquire_outbox_lock(const std::filesystem::path& settings_folder,
                                               bool* held_elsewhere = nullptr);

// Whether this process holds the lock for that folder.
bool holds_outbox_lock(const std::filesystem::path& settings_folder);

}  // namespace velmora
