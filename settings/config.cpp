#include "settings/config.hpp"

#include <exception>

#include "settings/constants.hpp"
#include "settings/environment.hpp"

namespace velmora {
namespace {

const Json* text_value(const Json& record, std::string_view key) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(std::string(key));
    if (it == record.end() || !it->is_string()) return nullptr;
    return &*it;
}

}  // namespace

Json load_cfg(const std::filesystem::path& file) {
    try {
        std::string bytes;
        if (read_file(file, bytes)) return Json::object();
        const auto text = system_text_to_utf8(bytes);
        if (!text) return Json::object();
        auto parsed = parse_json(*text);
        if (!parsed || !parsed->is_object()) return Json::object();
        return std::move(*parsed);
    } catch (const std::exception&) {
        return Json::object();
    }
}

std::optional<FileError> save_cfg(const Json& record, const std::filesystem::path& file) {
    try {
        if (const auto folder = file.parent_path(); !folder.empty()) {
            if (auto error = make_folders(folder)) return error;
        }
        auto temp = file;
        temp.replace_extension(".tmp");
        // Anything but an object would not read back as a record.
        const std::string text = to_settings_text(record.is_object() ? record : Json::object());
        return write_file_replacing(file, temp, text);
    } catch (const std::exception& e) {
        return FileError{false, e.what()};
    }
}

bool cfg_has(const Json& record, std::string_view key) {
    return text_value(record, key) != nullptr;
}

std::string cfg_text(const Json& record, std::string_view key) {
    const Json* value = text_value(record, key);
    return value ? value->get<std::string>() : std::string();
}

void cfg_set(Json& record, std::string_view key, std::string_view value) {
    if (!record.is_object()) record = Json::object();
    record[std::string(key)] = std::string(value);
}

std::string server_address(const Json& record) {
    if (cfg_has(record, "server_url")) return cfg_text(record, "server_url");
    return std::string(SERVER_URL);
}

}  // namespace velmora
