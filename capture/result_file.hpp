#pragma once

#include "settings/file_io.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Decodes a result file's bytes to UTF-8 by its byte-order mark (UTF-16 LE/BE, UTF-8),
// else strict UTF-8, else Latin-1. Bad input never fails: it becomes U+FFFD or Latin-1;
// only running out of memory throws (std::bad_alloc).
std::string decode_result_bytes(std::string_view bytes);
// The same, handing the buffer over as the text where the bytes are already well-formed
// UTF-8, so a large file is not held twice. (Pass a std::string_view or a std::string,
// not a bare string literal, which would fit both overloads.)
std::string decode_result_bytes(std::string&& bytes);

// Reads and decodes a whole result file into `text`. A read failure comes back with the
// OS's own description; `absent` tells a missing file from every other failure.
std::optional<FileError> read_result_file(const std::filesystem::path& path, std::string& text);

}  // namespace velmora
