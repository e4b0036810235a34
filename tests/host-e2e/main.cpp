// Entry of the session tests: a graphical application on the test X server, whose clipboard
// plays the host desktop's other programs.
#include <QGuiApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
