// The keep-awake assertion against a logind stand-in on a private bus.
#include "QtPrinters.h"
#include "TempHome.h"
#include "account/AppCore.h"
#include "host/HostModel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// Reads the stand-in's report lines, waiting up to 10 s for the next one.
class Logind {
public:
    Logind() { process_.start(QStringLiteral(FAKE_LOGIND), {}); }
    ~Logind()
    {
        process_.kill();
        process_.waitForFinished();
    }

    QString nextLine()
    {
        const QDeadlineTimer deadline(10'000);
        while (!process_.canReadLine() && !deadline.hasExpired()) {
            QCoreApplication::processEvents();
            process_.waitForReadyRead(50);
        }
        return process_.canReadLine() ? QString::fromUtf8(process_.readLine()).trimmed() : QStringLiteral("(nothing)");
    }
    bool quiet() { return !process_.waitForReadyRead(300) && !process_.canReadLine(); }

private:
    QProcess process_;
};

const QString inhibitLine = QStringLiteral("inhibit idle|Kestrow|Kestrow is keeping this Mac reachable|block");

} // namespace

TEST(KeepAwake, HeldWhileControlIsAllowed)
{
    const QByteArray sessionBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (sessionBus.isEmpty()) {
        if (servicesExpected())
            FAIL() << "no session bus";
        GTEST_SKIP() << "no D-Bus session bus; run through scripts/with-services.sh";
    }
    // The stand-in's bus plays the system bus for this process.
    ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", sessionBus);
    TempHome home;
    ScopedEnv profile("KESTROW_PROFILE", QByteArray("keepawake"));
    Logind logind;
    ASSERT_EQ(logind.nextLine(), QStringLiteral("ready"));

    AppCore core;
    auto host = std::make_unique<HostModel>(core);
    EXPECT_EQ(host->sleepAssertion(), 0u);
    host->setAllowControl(true);
    EXPECT_NE(host->sleepAssertion(), 0u);
    EXPECT_EQ(logind.nextLine(), inhibitLine);

    // Allowing again holds nothing more.
    const quint32 handle = host->sleepAssertion();
    host->setAllowControl(true);
    EXPECT_EQ(host->sleepAssertion(), handle);
    EXPECT_TRUE(logind.quiet());

    host->setAllowControl(false);
    EXPECT_EQ(host->sleepAssertion(), 0u);
    EXPECT_EQ(logind.nextLine(), QStringLiteral("released"));

    // A start with control allowed takes it at once.
    host->setAllowControl(true);
    EXPECT_EQ(logind.nextLine(), inhibitLine);
    host.reset();
    EXPECT_EQ(logind.nextLine(), QStringLiteral("released"));
    host = std::make_unique<HostModel>(core);
    EXPECT_NE(host->sleepAssertion(), 0u);
    EXPECT_EQ(logind.nextLine(), inhibitLine);
}
