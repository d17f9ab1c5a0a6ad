#include "settings/constants.hpp"

#include <QApplication>
#include <QLabel>
#include <QString>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("Velmora Companion"));
    window.setWindowTitle(
        QStringLiteral("Velmora  v") +
        QString::fromUtf8(velmora::VERSION.data(), static_cast<int>(velmora::VERSION.size())));
    window.setFixedSize(420, 600);
    window.show();
    return app.exec();
}
