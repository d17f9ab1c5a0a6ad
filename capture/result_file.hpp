#pragma once

#include "settings/file_io.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Decodes a result file's bytes to UTF-8 by its byte-order mark (UTF-16 LE/BE, UTF-8),
// else strict UTF-8, else Latin-1. Never fails.
std::string decode_result_bytes(std::string_view bytes);
// The same, reusing the byte buffer where the text is already valid UTF-8.
std::string decode_result_bytes(std::string&& bytes);

// Reads and decodes a whole result file into `text`. A read failure comes back with the
// OS's own description; `absent` tells a missing file from every other failure.
std::optional<FileError> read_result_file(const std::filesystem::path& path, std::string& text);

}  // namespace velmora
