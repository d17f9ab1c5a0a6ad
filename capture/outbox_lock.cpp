#include "capture/outbox_lock.hpp"

#include "capture/platform.hpp"
#include "settings/file_io.hpp"

#include <mutex>
#include <set>
#include <system_error>

namespace velmora {

namespace {

constexpr const char* LOCK_FILE_NAME = "outbox.lock";

// The OS ties a lock to one open handle, so a second acquire in this process is answered
// from here. Never destroyed: background threads may ask while the process ends.
struct HeldLocks {
    std::mutex mutex;
    std::set<std::filesystem::path> folders;
};

HeldLocks& held_locks() {
    static HeldLocks* const locks = new HeldLocks;
    return *locks;
}

// One name per folder however it was spelled; falls back to the plain absolute form.
std::filesystem::path folder_key(const std::filesystem::path& settings_folder) {
    const std::filesystem::path folder = settings_folder.empty() ? "." : settings_folder;
    std::error_code error;
    std::filesystem::path key = std::filesystem::weakly_canonical(folder, error);
    if (!error) return key;
    key = std::filesystem::absolute(folder, error);
    return error ? folder.lexically_normal() : key.lexically_normal();
}

}  // namespace

std::optional<std::string> acquire_outbox_lock(const std::filesystem::path& settings_folder,
                                               bool* held_elsewhere) {
    if (held_elsewhere != nullptr) *held_elsewhere = false;
    try {
        const std::filesystem::path folder = settings_folder.empty() ? "." : settings_folder;
        if (auto error = make_folders(folder)) return error->description;
        const std::filesystem::path key = folder_key(folder);
        HeldLocks& locks = held_locks();
        const std::lock_guard<std::mutex> guard(locks.mutex);
        if (locks.folders.count(key) != 0) return std::nullopt;
        bool elsewhere = false;
        if (auto error = platform::hold_exclusive_file_lock(folder / LOCK_FILE_NAME, elsewhere)) {
            if (held_elsewhere != nullptr) *held_elsewhere = elsewhere;
            return error;
        }
        locks.folders.insert(key);
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

bool holds_outbox_lock(const std::filesystem::path& settings_folder) {
    try {
        HeldLocks& locks = held_locks();
        const std::lock_guard<std::mutex> guard(locks.mutex);
        return locks.folders.count(folder_key(settings_folder)) != 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace velmora
