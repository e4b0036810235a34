// The real program's launch and ending rules, watched from outside: the order of its first log
// lines, the hidden start at login while control is allowed, and what closing its last window
// does with control allowed and not.
#include "ProgramWindows.h"
#include "TempHome.h"
#include "Waiting.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// Runs the built program as child processes and judges it by its log file, its windows and tray
// icon on the X display, and the way it exits. A test that cares about control writes that
// preference first and starts the program afterwards, so the setting is on disk before the launch.
// The children of one test share a profile and a temporary home, so a second start meets the
// first, and the log is removed between rounds where its lines are waited for. What is still
// running at the end is stopped by the fixture.
constexpr const char* profile = "shellprogram";
// Names the settings file that allowControl() writes. Its last part repeats the profile's text, so
// the two change together.
const QString suite = QStringLiteral("com.marlix.kestrow.app.shellprogram");

class ShellProgram : public testing::Test {
protected:
    // FAIL and GTEST_SKIP both return from here, and googletest then leaves out the test body but
    // still runs TearDown, which copes with an empty process list and a tray that was not started.
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            if (servicesExpected())
                FAIL() << "no X display although the test services were started";
            GTEST_SKIP() << "needs an X display; run through scripts/with-services.sh";
        }
    }
    void TearDown() override
    {
        // A process the test already waited for needs no special case: terminate() does nothing to
        // it, waitForFinished() returns false and kill() has nothing left to act on.
        for (auto& process : processes_) {
            process->terminate();
            if (!process->waitForFinished(5000))
                process->kill();
        }
        tray_.terminate();
        tray_.waitForFinished(3000);
    }

    // A system tray on the test X server, for the status item; it goes with the fixture.
    bool startTray()
    {
        tray_.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--SetDockType"),
                                               QStringLiteral("true")});
        // An ASSERT macro returns void and would not compile in a function returning bool, so the
        // result goes back to the caller, which asserts on it.
        EXPECT_TRUE(tray_.waitForStarted()) << "trayer is needed (scripts/install-deps.sh)";
        return tray_.state() == QProcess::Running;
    }

    void allowControl(bool on)
    {
        // The QSettings object is local on purpose: its destructor writes the file, so the value
        // is on disk when this returns and a program started next can read it.
        QSettings prefs(home_.configHome() + QLatin1Char('/') + suite + QStringLiteral(".conf"), QSettings::IniFormat);
        prefs.setValue(QStringLiteral("allowControl"), on);
    }

    // The fixture owns the process. The returned reference stays valid when more are started,
    // because a growing vector moves the pointers and not the QProcess objects.
    QProcess& start(const QStringList& args = {}, bool atLogin = false)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTROW_PROFILE"), QLatin1String(profile));
        // No keep-awake through the machine's system bus while control is allowed.
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + home_.path() + QStringLiteral("/no-bus"));
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            env.insert(QLatin1String(name), qEnvironmentVariable(name));
        if (atLogin)
            env.insert(QStringLiteral("KESTROW_LOGIN_ITEM"), QStringLiteral("1"));
        process->setProcessEnvironment(env);
        // The child's error output appears among the test's own, where it helps to explain a
        // failed start.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(KESTROW_PROGRAM), args);
        EXPECT_TRUE(process->waitForStarted());
        processes_.push_back(std::move(process));
        return *processes_.back();
    }

    QString logPath() const { return home_.stateHome() + QStringLiteral("/Kestrow-") + QLatin1String(profile) + QStringLiteral(".log"); }
    // A log that cannot be opened, as before the first line is written, reads as empty text.
    // Polling with logSays() then just sees "not yet".
    QString log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The next start's lines alone.
    void forgetLog() const { QFile::remove(logPath()); }
    bool logSays(const QString& text) const { return log().contains(text); }

    // Declared first and so destroyed last: the process objects are gone before the temporary home
    // is.
    TempHome home_;
    std::vector<std::unique_ptr<QProcess>> processes_;
    QProcess tray_;
};

TEST_F(ShellProgram, LaunchLogsTheDeviceIdBeforeTheUpdaterStartsAndThenShowsTheWindow)
{
    QProcess& program = start();
    ASSERT_TRUE(waitFor([&] { return kestrowWindowViewable(program.processId()); }, 15'000));
    ASSERT_TRUE(waitFor([&] { return logSays(QStringLiteral("update: this is build")); }));
    const QString text = log();
    const qsizetype id = text.indexOf(QStringLiteral("app: device id ")), updater = text.indexOf(QStringLiteral("update: "));
    // Needed before the comparison: a missing line gives -1, which is less than any position and
    // would pass as "earlier".
    ASSERT_GE(id, 0);
    EXPECT_LT(id, updater) << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("app: device id ")), 1);
}

TEST_F(ShellProgram, AStartAtLoginStaysHiddenOnlyWhileControlIsAllowed)
{
    ASSERT_TRUE(startTray());
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "control allowed" : "control not allowed");
        allowControl(allowed);
        QProcess& program = start({}, true);
        ASSERT_TRUE(waitFor([&] { return logSays(QStringLiteral("app: device id")); }, 15'000));
        if (allowed) {
            ASSERT_TRUE(waitFor([&] { return logSays(QStringLiteral("app: started at login, window hidden")); }));
            // A window that stays away cannot be waited for, so it gets a second in which it could
            // wrongly appear.
            QThread::msleep(1000);
            EXPECT_FALSE(kestrowWindowViewable(program.processId()));
            EXPECT_EQ(program.state(), QProcess::Running);
            EXPECT_TRUE(waitFor([&] { return trayIconViewable(program.processId()); }, 10'000)) << "in the tray instead";
            // Starting it again (the desktop's launcher) brings the window of the running one.
            QProcess& again = start();
            // The second process has to end by itself, and the window is then looked for under the
            // first one's process id.
            EXPECT_TRUE(again.waitForFinished(10'000));
            EXPECT_TRUE(waitFor([&] { return kestrowWindowViewable(program.processId()); }, 10'000));
        } else {
            EXPECT_TRUE(waitFor([&] { return kestrowWindowViewable(program.processId()); }, 10'000));
            EXPECT_FALSE(trayIconViewable(program.processId())) << "no status item without control";
        }
        // The next round uses the same profile, so this program must be gone first or the new
        // start would meet it. Its log goes too, or the old device id line would satisfy the next
        // wait.
        program.terminate();
        ASSERT_TRUE(program.waitForFinished(10'000));
        forgetLog();
    }
}

TEST_F(ShellProgram, ClosingTheLastWindowEndsTheProgramOnlyWhenControlIsNotAllowed)
{
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "control allowed" : "control not allowed");
        allowControl(allowed);
        QProcess& program = start();
        ASSERT_TRUE(waitFor([&] { return kestrowWindowViewable(program.processId()); }, 15'000));
        ASSERT_TRUE(closeKestrowWindow(program.processId()));
        if (allowed) {
            // Here the timeout is the expected result: two seconds pass and the process is still
            // running.
            EXPECT_FALSE(program.waitForFinished(2000)) << "keeps running in the tray";
            EXPECT_FALSE(kestrowWindowViewable(program.processId()));
            program.terminate();
            ASSERT_TRUE(program.waitForFinished(10'000));
        } else {
            ASSERT_TRUE(program.waitForFinished(10'000)) << "the last window closed: the program ends";
            // A process that dies from a signal or a crash reports CrashExit, so these two checks
            // tell an orderly end from a broken one.
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(program.exitCode(), 0);
        }
    }
}

TEST_F(ShellProgram, QuittingEndsTheProgramWhileItsWindowIsShown)
{
    // The window only hides when asked to close, and the tray icon stays: quitting must not
    // depend on either closing. The window shown at start, or brought up later by a second start.
    ASSERT_TRUE(startTray());
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "window shown later" : "window shown at start");
        allowControl(true);
        QProcess& program = start(later ? QStringList{QStringLiteral("--no-window")} : QStringList{});
        if (later) {
            // The log line shows that the windowless program is up before the second start is sent
            // to it.
            ASSERT_TRUE(waitFor([&] { return logSays(QStringLiteral("app: device id")); }, 15'000));
            EXPECT_TRUE(start().waitForFinished(10'000));
        }
        ASSERT_TRUE(waitFor([&] { return kestrowWindowViewable(program.processId()); }, 15'000));
        ASSERT_TRUE(waitFor([&] { return trayIconViewable(program.processId()); }, 10'000));
        program.terminate(); // as the desktop does at logout
        ASSERT_TRUE(program.waitForFinished(10'000));
        // NormalExit means the program caught the signal and left by its own path; SIGTERM left
        // unhandled would be reported as CrashExit. Signal 15 in the log is that SIGTERM.
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_TRUE(logSays(QStringLiteral("app: quitting on signal 15")));
        forgetLog();
    }
}

} // namespace
