#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // A log file of this process alone, so tests can count the lines they cause even when several
    // test processes run at once.
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", state.path().toUtf8());
    qunsetenv("KESTROW_PROFILE");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
