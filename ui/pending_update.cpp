#include "ui/pending_update.hpp"

#include "settings/file_io.hpp"
#include "settings/json_text.hpp"

#include <system_error>

namespace velmora {

std::optional<PendingUpdate> read_pending_update(const std::filesystem::path& folder) {
    std::string text;
    if (read_file(folder / PENDING_UPDATE_FILE, text)) return std::nullopt;
    const std::optional<Json> json = parse_json(text);
    if (!json || !json->is_object()) return std::nullopt;
    const auto member = [&](const char* name) {
        const auto found = json->find(name);
        return found != json->end() && found->is_string() ? found->get<std::string>()
                                                          : std::string();
    };
    // Only a name inside the folder: the note never leads to deleting a file elsewhere.
    const std::string name = member("installer");
    const std::filesystem::path file =
        std::filesystem::path(std::u8string(name.begin(), name.end())).filename();
    PendingUpdate note{member("from"), member("to"), file.empty() ? file : folder / file};
    if (note.from.empty() || note.to.empty()) return std::nullopt;
    return note;
}

std::optional<std::string> write_pending_update(const std::filesystem::path& folder,
                                                const PendingUpdate& note) {
    if (const auto error = make_folders(folder)) return error->description;
    const std::u8string installer = note.installer.filename().u8string();
    Json json = Json::object();
    json["from"] = note.from;
    json["to"] = note.to;
    json["installer"] = std::string(installer.begin(), installer.end());
    const std::filesystem::path target = folder / PENDING_UPDATE_FILE;
    std::filesystem::path temp = target;
    temp += ".tmp";
    if (const auto error = write_file_replacing(target, temp, to_compact_text(json)))
        return error->description;
    return std::nullopt;
}

void forget_pending_update(const std::filesystem::path& folder, const PendingUpdate& note) {
    std::error_code ignored;
    if (!note.installer.empty()) std::filesystem::remove(note.installer, ignored);
    std::filesystem::remove(folder / PENDING_UPDATE_FILE, ignored);
}

}  // namespace velmora
