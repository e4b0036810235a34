// Viewer tests: a widget application. Windows go to the offscreen platform unless a test program
// asks for the X display; the X key map is still read from $DISPLAY where there is one.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
#ifndef KESTROW_TEST_ON_X
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
