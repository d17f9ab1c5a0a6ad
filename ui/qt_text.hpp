#pragma once

#include <QString>

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

QString qtext(std::string_view utf8);
std::string utf8(const QString& text);

QString path_qtext(const std::filesystem::path& path);
std::filesystem::path path_from_text(const QString& text);

// The text with the operating system's own separator.
QString native_separators(const QString& path_text);

// Last component of a folder path; a trailing separator is ignored, a root gives "".
QString folder_name(const QString& path_text);

}  // namespace velmora
