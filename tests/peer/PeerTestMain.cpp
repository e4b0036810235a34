#include <QCoreApplication>
#include <gtest/gtest.h>

// The peer link reports to the main thread through the Qt event loop: tests run with one.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
