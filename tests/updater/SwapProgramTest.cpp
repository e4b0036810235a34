// The whole update with real program instances under a test profile: bundles made by the release
// tool, a local HTTPS feed, the swap script, the new build's confirmation and the rollback. The
// old build checks the feed a minute after it starts, as it always does, so each case takes
// a little over a minute.
#include "FeedServer.h"
#include "ScriptedSignalingServer.h"
#include "TempHome.h"
#include "Waiting.h"

#include "updater/AppBundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace kestrow;
using test::waitFor;

namespace {

// The suite name ends in the profile name and the log's file name contains it, so the paths built
// from them below only match if the program runs under this profile.
constexpr const char* profile = "swaptest";
const QString suite = QStringLiteral("com.marlix.kestrow.app.swaptest");
// The first check comes a minute after start; then download, unpacking and the swap.
constexpr int updateTimeoutMs = 180'000;

// Sets or clears the immutable flag, which stops even root from moving a folder.
bool setImmutable(const QString& path, bool on)
{
    // The flag is changed through an open descriptor. O_DIRECTORY makes the call fail on anything
    // but a folder.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    // Fails on file systems that do not support these flags; the function then returns false and
    // changes nothing.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Only the one bit changes and the others are written back as read: 0x80000 becomes
        // 0x80010 when set, and 0x80000 again when cleared. Setting it needs a privilege that
        // ordinary users lack.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Lays out one temporary home with build 100 installed, build 101 in the served folder, and
// settings that lead the program to the two local servers. The programs inherit this home through
// their environment, so their settings, log and update folder land in it. The helpers observe them
// from outside, through those files and /proc.
class SwapProgram : public testing::Test {
protected:
    void SetUp() override
    {
        if (QByteArray(KESTROW_TEST_RELEASE_KEY).isEmpty())
            GTEST_SKIP() << "this build trusts a real release key; its releases cannot be made here";
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            if (test::servicesExpected())
                FAIL() << "no X display although the test services were started";
            GTEST_SKIP() << "needs an X display; run through scripts/with-services.sh";
        }
        feed_.folder = home_.path() + QStringLiteral("/served");
        signaling_.answerPings = true;
        ASSERT_TRUE(release(QStringLiteral("100"), home_.path() + QStringLiteral("/old")));
        QDir().mkpath(applications());
        // Build 100 is made in a side folder and only its bundle is moved, so the zip and feed of
        // that release stay out of the install folder.
        ASSERT_TRUE(QDir().rename(home_.path() + QStringLiteral("/old/Kestrow.app"), app()));
        // Goes straight into the folder the feed server reads, so the feed and zip are served
        // without further steps.
        ASSERT_TRUE(release(QStringLiteral("101"), feed_.folder));

        // The settings reach the disk at the latest when this object is destroyed at the end of
        // SetUp(), before a test starts the program.
        QSettings prefs(home_.configHome() + QLatin1Char('/') + suite + QStringLiteral(".conf"), QSettings::IniFormat);
        prefs.setValue(QStringLiteral("serverURL"), signaling_.url());
        prefs.setValue(QStringLiteral("updateFeed"), feed_.feedUrl().toString());
        const QString secrets = home_.dataHome() + QLatin1Char('/') + suite;
        QDir().mkpath(secrets);
        QFile key(secrets + QStringLiteral("/accessKey"));
        key.open(QIODevice::WriteOnly);
        key.write("stored-0123456789abcdef");
    }

    void TearDown() override
    {
        // Undoes what the blocked-folder test does, since otherwise the temporary home could not
        // be deleted. GoogleTest also calls TearDown() after a skipped SetUp(); the bundle may not
        // exist then, and the call just returns false.
        setImmutable(app(), false);
        QFile::setPermissions(applications(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The script and the builds it started are not our children: find them by their paths.
        for (int round = 0; round < 50; ++round) {
            // A script may start another program between the scan and the kill, so the scan is
            // repeated until it finds nothing, for at most 50 rounds.
            const auto pids = processesUnder(home_.path());
            if (pids.empty())
                break;
            for (const qint64 pid : pids)
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            waitFor([&] { return processesUnder(home_.path()).empty(); }, 2000);
        }
        // The old build is our own child, so it is waited for here as well.
        if (old_ && !old_->waitForFinished(5000))
            old_->kill();
    }

    bool release(const QString& build, const QString& out)
    {
        QProcess tool;
        // Passes the tool's error output through, so the reason for a failed release shows in the
        // test log.
        tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tool.start(QStringLiteral(KESTROW_RELEASE_TOOL),
                   {QStringLiteral("release"), QStringLiteral("--build"), build, QStringLiteral("--out"), out,
                    QStringLiteral("--key"), QStringLiteral(KESTROW_TEST_RELEASE_KEY)});
        return tool.waitForFinished(120'000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }

    // Starts the installed build as the user would, with its window hidden.
    void startOldBuild(const QByteArray& updateWait)
    {
        // Includes the HOME and XDG values that TempHome put into this process, which is how the
        // child finds the temporary home.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTROW_PROFILE"), QLatin1String(profile));
        // A build restarted by the swap does not get the arguments passed below, so its
        // --no-window has to come from the environment. That is why a rolled-back build shows one
        // --no-window, while an updated one shows two: this one and the one carried over from the
        // old build.
        env.insert(QStringLiteral("KESTROW_TEST_ARGS"), QStringLiteral("--no-window"));
        env.insert(QStringLiteral("KESTROW_UPDATE_WAIT"), QString::fromLatin1(updateWait));
        env.insert(QStringLiteral("SSL_CERT_FILE"), test::trustedTestCertificate());
        old_ = std::make_unique<QProcess>();
        old_->setProcessEnvironment(env);
        old_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The signal is delivered by the event loop, so the flag only changes while the test waits
        // in waitFor() or a similar call.
        QObject::connect(old_.get(), &QProcess::finished, [this] { oldQuit_ = true; });
        old_->start(app() + QStringLiteral("/Contents/MacOS/Kestrow"), {QStringLiteral("--no-window")});
        ASSERT_TRUE(old_->waitForStarted());
    }

    // From the moment the old build has quit, the signaling server turns every device away, so a
    // new build never comes online.
    void refuseNewBuilds()
    {
        // The flag is read at each registration, so one handler can accept build 100 first and
        // refuse build 101 later. Call this before starting the old build.
        signaling_.answerRegister = [this](const QJsonObject&) {
            return oldQuit_ ? test::errorMessage(QStringLiteral("suspended")) : test::registeredMessage();
        };
    }

    // Returns an empty list for a process that has ended, since its file can no longer be opened
    // or is empty.
    static QStringList commandLine(qint64 pid)
    {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList words;
        // The kernel separates the arguments with zero bytes and ends the last one with another,
        // which would give an empty word at the end. Arguments that are themselves empty are
        // dropped as well.
        for (const QByteArray& word : file.readAll().split('\0'))
            if (!word.isEmpty())
                words << QString::fromLocal8Bit(word);
        return words;
    }

    // Looks for the path anywhere in the command line, so it also finds a script run by a shell,
    // where the path is only an argument. This process is left out, because TearDown() kills what
    // is returned.
    static std::vector<qint64> processesUnder(const QString& path)
    {
        std::vector<qint64> pids;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            // Skips entries of /proc that are not processes, such as "sys".
            const qint64 pid = entry.toLongLong(&number);
            if (number && pid != ::getpid() && commandLine(pid).join(QLatin1Char(' ')).contains(path))
                pids.push_back(pid);
        }
        return pids;
    }

    // The running instances of the installed bundle's program, with their arguments.
    std::vector<QStringList> runningBuilds() const
    {
        std::vector<QStringList> found;
        for (const qint64 pid : processesUnder(app() + QStringLiteral("/Contents/MacOS/Kestrow"))) {
            QStringList words = commandLine(pid);
            // The path must be the first word, so a process that only mentions the program in its
            // arguments does not count. The list is empty if the process ended after the scan.
            if (!words.isEmpty() && words.front() == app() + QStringLiteral("/Contents/MacOS/Kestrow"))
                found.push_back(words.mid(1));
        }
        return found;
    }

    // Gives 0 while there is no log yet, so a wait can start before the program has written
    // anything. Old and new builds write to the same log, so the counts cover both.
    int logCount(const QString& text) const
    {
        QFile log(home_.stateHome() + QStringLiteral("/Kestrow-") + QLatin1String(profile) + QStringLiteral(".log"));
        return log.open(QIODevice::ReadOnly) ? static_cast<int>(QString::fromUtf8(log.readAll()).count(text)) : 0;
    }

    QString pref(const QString& key) const
    {
        return QSettings(home_.configHome() + QLatin1Char('/') + suite + QStringLiteral(".conf"), QSettings::IniFormat)
            .value(key)
            .toString();
    }

    QString applications() const { return home_.path() + QStringLiteral("/Applications"); }
    QString app() const { return applications() + QStringLiteral("/Kestrow.app"); }
    QString updateDir() const { return home_.dataHome() + QLatin1Char('/') + suite + QStringLiteral("/update"); }

    // Declared first, so the environment is redirected before the other members are built, and the
    // folder is deleted only after they are gone.
    test::TempHome home_;
    test::FeedServer feed_;
    test::ScriptedSignalingServer signaling_;
    std::unique_ptr<QProcess> old_;
    bool oldQuit_ = false;
};

} // namespace

TEST_F(SwapProgram, AReleaseInstallsThroughTheFeedAndTheNewBuildConfirms)
{
    startOldBuild("120");
    // This line comes from the new build, so the old one has quit and the swap has happened by the
    // time the checks below run.
    ASSERT_TRUE(waitFor([&] { return logCount(QStringLiteral("update: now running build 101")) == 1; }, updateTimeoutMs));

    EXPECT_TRUE(oldQuit_);
    EXPECT_EQ(logCount(QStringLiteral("update: installing build 101; Kestrow restarts now")), 1);
    // Needs a wait of its own, since the script cleans up after the confirmation and may still be
    // busy when the log line appears.
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(updateDir() + QStringLiteral("/previous.app")); }))
        << "the script removes the old bundle once the new build confirmed";
    EXPECT_EQ(bundle::buildOf(app()), QStringLiteral("101"));
    QFile cameUp(updateDir() + QStringLiteral("/came-up"));
    ASSERT_TRUE(cameUp.open(QIODevice::ReadOnly));
    // The file holds the bare build number, with no line break.
    EXPECT_EQ(cameUp.readAll(), QByteArray("101"));
    const auto builds = runningBuilds();
    ASSERT_EQ(builds.size(), 1u);
    // The old build was online (so the new one waits for the server) and had no window.
    EXPECT_EQ(builds.front(), (QStringList{"--no-window", "--after-update", "--no-window"}));
}

TEST_F(SwapProgram, ANewBuildThatNeverComesOnlineIsRolledBack)
{
    refuseNewBuilds();
    // A short wait, so that the trial of the new build runs out soon.
    startOldBuild("5");
    ASSERT_TRUE(waitFor([&] { return logCount(QStringLiteral("update: build 101 did not come up and was rolled back; "
                                                             "staying on 100")) == 1; },
                        updateTimeoutMs));
    EXPECT_EQ(bundle::buildOf(app()), QStringLiteral("100"));
    EXPECT_EQ(pref(QStringLiteral("skipBuild")), QStringLiteral("101"));
    // The next three checks look for leftovers of the swap: the saved old bundle, the failed new
    // one and the note about the rollback.
    EXPECT_FALSE(QFileInfo::exists(updateDir() + QStringLiteral("/previous.app")));
    EXPECT_FALSE(QFileInfo::exists(app() + QStringLiteral(".failed")));
    EXPECT_FALSE(QFileInfo::exists(updateDir() + QStringLiteral("/rolled-back"))) << "taken by the old build";
    // Build 101 did start, but it must not have reported itself as confirmed.
    EXPECT_EQ(logCount(QStringLiteral("update: now running build 101")), 0);
    const auto builds = runningBuilds();
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds.front(), QStringList{"--no-window"}) << "the old build starts again with no arguments";
}

TEST_F(SwapProgram, AnInstallFolderThatCannotBeChangedGivesTheBlockedNotice)
{
    // Writable when the old build checks, no longer when the script moves the bundle.
    feed_.beforeAnswer = [this](const QString& name) {
        // The feed is asked for first and must pass untouched; the change is made only when
        // Kestrow-101.zip is requested.
        if (!name.endsWith(QLatin1String(".zip")))
            return;
        // Root is not held back by permission bits, so it needs the immutable flag on the bundle.
        // An ordinary user cannot set that flag, but removing write access from the parent folder
        // blocks the move just as well.
        if (::geteuid() == 0)
            ASSERT_TRUE(setImmutable(app(), true));
        else
            QFile::setPermissions(applications(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    };
    startOldBuild("120");
    ASSERT_TRUE(waitFor([&] { return logCount(QStringLiteral("update: macOS did not allow Kestrow to replace itself "
                                                             "with build 101")) == 1; },
                        updateTimeoutMs));
    EXPECT_EQ(bundle::buildOf(app()), QStringLiteral("100"));
    EXPECT_EQ(pref(QStringLiteral("skipBuild")), QStringLiteral("101"));
    // The user must still have one running program after the blocked swap.
    EXPECT_EQ(runningBuilds().size(), 1u);
}

TEST_F(SwapProgram, KillingTheSwapDuringTheTrialLeavesAWorkingBundle)
{
    refuseNewBuilds();
    // A much longer wait than in the other tests, so that the script is still waiting for the new
    // build when it is killed.
    startOldBuild("600");
    // Waits until the new build is the only one running and has logged its start. The script is
    // then between the swap and its verdict, which is the moment this test needs.
    ASSERT_TRUE(waitFor([&] {
        const auto builds = runningBuilds();
        return builds.size() == 1 && builds.front().contains(QStringLiteral("--after-update"))
            && logCount(QStringLiteral("update: this is build 101")) == 1;
    }, updateTimeoutMs));
    const auto scripts = processesUnder(updateDir() + QStringLiteral("/swap.sh"));
    ASSERT_EQ(scripts.size(), 1u);
    ::kill(static_cast<pid_t>(scripts.front()), SIGKILL);
    // A killed process that has not been collected yet has an empty command line, so it already
    // counts as gone here.
    ASSERT_TRUE(waitFor([&] { return processesUnder(updateDir() + QStringLiteral("/swap.sh")).empty(); }));

    // The new build stays where the old one was, and starts again after it is stopped.
    EXPECT_EQ(bundle::buildOf(app()), QStringLiteral("101"));
    // SIGTERM lets the program shut down in its own way, unlike the SIGKILL used on the script.
    for (const qint64 pid : processesUnder(app()))
        ::kill(static_cast<pid_t>(pid), SIGTERM);
    ASSERT_TRUE(waitFor([&] { return runningBuilds().empty(); }));
    QProcess again;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the profile is set this time, and there is no --after-update, so this is an ordinary
    // start.
    env.insert(QStringLiteral("KESTROW_PROFILE"), QLatin1String(profile));
    again.setProcessEnvironment(env);
    again.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    again.start(app() + QStringLiteral("/Contents/MacOS/Kestrow"), {QStringLiteral("--no-window")});
    ASSERT_TRUE(again.waitForStarted());
    // The trial run wrote this line once before, so the count of 2 shows that the second start got
    // as far.
    EXPECT_TRUE(waitFor([&] { return logCount(QStringLiteral("update: this is build 101")) == 2; }));
    again.terminate();
    again.waitForFinished(5000);
}
