#include "ui/qt_text.hpp"

#include <QDir>

namespace velmora {

QString qtext(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

QString path_qtext(const std::filesystem::path& path) {
    const auto bytes = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qsizetype>(bytes.size()));
}

std::filesystem::path path_from_text(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(bytes.data()),
                                               static_cast<std::size_t>(bytes.size())));
}

QString native_separators(const QString& path_text) {
    return QDir::toNativeSeparators(path_text);
}

QString folder_name(const QString& path_text) {
    std::filesystem::path path = path_from_text(path_text);
    if (path.filename().empty() && path.has_relative_path()) path = path.parent_path();
    return path_qtext(path.filename());
}

}  // namespace velmora
