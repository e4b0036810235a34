// Entry of the view tests: a widget application on the offscreen platform, so no window of
// these tests ever reaches the X server or takes its keyboard focus.
#include "FeedServer.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Every main window has an updater, and the first one fixes the process's trusted
    // certificates: the test feed's certificate must be named before that.
    kestrow::test::trustedTestCertificate();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
