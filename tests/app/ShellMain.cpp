// Entry of the shell tests: a widget application on the test X server, with a system tray host
// (trayer) of its own on that server, so the status item has somewhere to appear.
#include "FeedServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QThread>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        fprintf(stderr, "shell tests: no X display; run them through scripts/with-services.sh\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The first updater fixes the process's trusted certificates: name the feed's before that.
    kestrow::test::trustedTestCertificate();
    QApplication app(argc, argv);

    QProcess tray;
    tray.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                          QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                                          QStringLiteral("--height"), QStringLiteral("28"), QStringLiteral("--iconspacing"),
                                          QStringLiteral("4"), QStringLiteral("--SetDockType"), QStringLiteral("true")});
    QElapsedTimer waited;
    waited.start();
    while (!QSystemTrayIcon::isSystemTrayAvailable() && waited.elapsed() < 10'000) {
        QCoreApplication::processEvents();
        QThread::msleep(50);
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        fprintf(stderr, "shell tests: no system tray came up (is trayer installed?)\n");

    const int result = RUN_ALL_TESTS();
    tray.terminate();
    tray.waitForFinished(3000);
    return result;
}
