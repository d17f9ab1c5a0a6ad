#include "ui/theme.hpp"

#include <QFontDatabase>

namespace velmora::theme {

QFont make_font(const FontSpec& spec) {
    const QString family = QString::fromLatin1(spec.family);
    QFont font;
    if (QFontDatabase::hasFamily(family)) {
        font = QFont(family);
    } else {
        font = QFontDatabase::systemFont(spec.monospace ? QFontDatabase::FixedFont
                                                        : QFontDatabase::GeneralFont);
    }
    font.setPointSize(spec.points);
    font.setBold(spec.bold);
    font.setItalic(false);
    return font;
}

}  // namespace velmora::theme
