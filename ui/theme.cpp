#include "ui/theme.hpp"

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

namespace velmora::theme {
namespace {

QString any_fixed_pitch_family() {
    QString found;
    for (const QString& family : QFontDatabase::families()) {
        if (!QFontDatabase::isFixedPitch(family)) continue;
        if (family.contains(QStringLiteral("Mono"), Qt::CaseInsensitive)) return family;
        if (found.isEmpty()) found = family;
    }
    return found;
}

}  // namespace

QFont make_font(const FontChoice& choice) {
    const QString family = QString::fromLatin1(choice.family);
    QFont font;
    if (QFontDatabase::hasFamily(family)) {
        font = QFont(family);
    } else {
        font = QFontDatabase::systemFont(choice.monospace ? QFontDatabase::FixedFont
                                                          : QFontDatabase::GeneralFont);
        // Some platforms name no fixed-width font of their own: ask for any.
        if (choice.monospace && !QFontInfo(font).fixedPitch()) {
            const QString family = any_fixed_pitch_family();
            if (!family.isEmpty()) font = QFont(family);
        }
    }
    font.setPointSize(choice.points);
    font.setBold(choice.bold);
    font.setItalic(false);
    return font;
}

}  // namespace velmora::theme
