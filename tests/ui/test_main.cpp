#include <QApplication>

#include <gtest/gtest.h>

// Widgets need an application object. Elsewhere the offscreen platform needs no display; on
// Windows the tests use the system's own platform, as the program does.
int main(int argc, char** argv) {
#ifndef _WIN32
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
