#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// What the program notes before it hands over to an installer, so that the copy that runs
// next can tell the user how the update went.
struct PendingUpdate {
    std::string from;                 // the version that started the installer
    std::string to;                   // the version it was to install
    std::filesystem::path installer;  // the downloaded installer, in the folder of the note
};

inline constexpr const char* PENDING_UPDATE_FILE = "pending-update.json";

// The note in `folder`, or nothing when there is none or it cannot be read as one.
std::optional<PendingUpdate> read_pending_update(const std::filesystem::path& folder);
// The failure's description, if any.
std::optional<std::string> write_pending_update(const std::filesystem::path& folder,
                                                const PendingUpdate& note);
// Deletes the note and the installer it names; what is already gone is no failure.
void forget_pending_update(const std::filesystem::path& folder, const PendingUpdate& note);

}  // namespace velmora
