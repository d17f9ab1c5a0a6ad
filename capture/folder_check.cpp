#include "capture/folder_check.hpp"

#include "capture/watched_files.hpp"
#include "service/endpoints.hpp"
#include "settings/file_io.hpp"

#include <exception>

namespace velmora {

namespace {

// The path as UTF-8 text with the OS's own separators.
std::string native_text(std::filesystem::path path) {
    const std::u8string text = path.make_preferred().u8string();
    return std::string(text.begin(), text.end());
}

bool entry_exists(const std::filesystem::path& path) {
    FileStat status;
    return !stat_path(path, status).has_value() && status.exists;
}

void report(const EventSink& sink, const std::string& message, const char* level) {
    if (sink) sink(message, level);
}

}  // namespace

bool folder_exists(const std::filesystem::path& folder) {
    FileStat status;
    return !stat_path(folder, status).has_value() && status.exists && status.is_folder;
}

FileStatus file_status(const std::filesystem::path& folder) {
    FileStatus status;
    status.reserve(WATCHED.size());
    for (const std::string_view name : WATCHED) {
        status.emplace_back(std::string(name), entry_exists(folder / name));
    }
    return status;
}

void check_files(const std::filesystem::path& folder, const EventSink& sink) {
    try {
        if (!folder_exists(folder)) {
            report(sink, "⚠ Save folder not found: " + native_text(folder), "error");
            report(sink, "   Click Browse and select your MarblesOnStream 'SaveGames' folder.",
                   "error");
            return;
        }
        const FileStatus status = file_status(folder);
        bool result_present = false;
        std::string present;
        for (const auto& [name, exists] : status) {
            if (!exists) continue;
            if (name == RESULT_FILES[0].result || name == RESULT_FILES[1].result) {
                result_present = true;
            }
            if (!present.empty()) present += ", ";
            present += name;
        }
        if (!result_present) {
            report(sink, "⚠ No race/royale result files in this folder yet.", "error");
            report(sink,
                   "   If you've already run races, this is the wrong folder (or they're in a "
                   "sub-folder) — click Browse.",
                   "error");
            return;
        }
        report(sink, "Save folder OK — found: " + present, "success");
    } catch (const std::exception&) {
        // The check only informs; nothing in it may stop the watcher.
    }
}

Json heartbeat_body(const std::string& login, const std::filesystem::path& folder) {
    Json files = Json::object();
    for (const auto& [name, exists] : file_status(folder)) files[name] = exists;
    Json body = Json::object();
    body["streamer_username"] = login;
    body["folder_exists"] = folder_exists(folder);
    body["files"] = std::move(files);
    return body;
}

void send_heartbeat(const std::string& server, const std::string& login,
                    const std::filesystem::path& folder) {
    try {
        (void)post_ping(server, heartbeat_body(login, folder));
    } catch (...) {
        // Heartbeats are best effort; the next one goes at its usual time.
    }
}

}  // namespace velmora
