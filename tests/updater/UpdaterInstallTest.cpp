// Download, digest, unpacking and the genuineness check: every rejected download ends in its
// text with nothing installed; a verified one is handed to the swap script.
#include "UpdaterFixture.h"
#include "Waiting.h"

#include "core/KestrowCrypto.h"

#include "updater/AppBundle.h"
#include "updater/BundleSignature.h"
#include "updater/FileDigest.h"
#include "updater/SwapScript.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace kestrow;
using namespace kestrow::test;
using Kind = Updater::Status::Kind;

namespace {

// Ends in an open parenthesis; each case adds its reason and closes it, as in "not an app)".
const QString notGenuine = QStringLiteral("The download is not a genuine Kestrow update, so it was not installed. (");

// Truncating an existing file keeps its mode, so rewriting a program this way changes its content
// alone.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
}

class UpdaterInstall : public UpdaterFixture {
protected:
    // Wraps the change so that publish() applies it between signing and zipping.
    static Release changedAfterSigning(std::function<void(const QString& bundle)> change)
    {
        Release release;
        release.afterSigning = std::move(change);
        return release;
    }

    // Checks, installs and waits for the end; the status afterwards.
    Updater::Status installFound()
    {
        // install() acts on the build that a check found, so the check has to come first.
        EXPECT_TRUE(checkNow(true));
        updater().install();
        EXPECT_TRUE(installEnds());
        return updater().status();
    }
};

} // namespace

TEST_F(UpdaterInstall, EachRejectedDownloadEndsInItsTextWithNothingInstalled)
{
    const DeviceIdentity otherKey = DeviceIdentity::generate();
    struct Case {
        const char* what;
        std::function<void()> publishIt;
        QString text;
    };
    const QString build = QStringLiteral("101");
    // Each release is broken in one place and sound in the steps before it. The signature cases,
    // for example, all announce the correct digest, so they get past the download and the
    // unpacking.
    const Case cases[] = {
        {"digest mismatch",
         [&] {
             publish(build);
             // Only the body is replaced, after publish() has put the real zip in place.
             // Sixty-four times b is a well-formed digest, so the feed is accepted and the
             // mismatch shows only after the download.
             feed_.answers[QStringLiteral("latest.json")].body = feedBody(build, "Kestrow-101.zip", QString(64, 'b'));
         },
         QStringLiteral("The download was damaged. It will be tried again later.")},
        {"archive missing", [&] { publish(build); QFile::remove(feed_.folder + QStringLiteral("/Kestrow-101.zip")); },
         QStringLiteral("The download did not finish. It will be tried again later.")},
        {"not a zip",
         [&] {
             const QByteArray junk = "not a zip archive";
             feed_.answers[QStringLiteral("junk.zip")] = {200, junk};
             feed_.answers[QStringLiteral("latest.json")] = {
                 200, feedBody(build, "junk.zip", crypto::hex(crypto::sha256(junk)))};
         },
         QStringLiteral("The download could not be unpacked.")},
        {"no application inside",
         [&] {
             const QString other = home_.path() + QStringLiteral("/other/Other.app");
             // A proper bundle in a proper zip, but named Other.app, so unpacking yields no
             // Kestrow.app.
             makeBundle(other, build);
             const QString zip = feed_.folder + QStringLiteral("/other.zip");
             ASSERT_TRUE(zipBundle(other, zip));
             feed_.answers[QStringLiteral("latest.json")] = {200, feedBody(build, "other.zip", *fileSha256(zip))};
         },
         QStringLiteral("The download could not be unpacked.")},
        {"no program inside",
         [&] { publish(build, changedAfterSigning([](const QString& app) { QFile::remove(app + "/Contents/MacOS/Kestrow"); })); },
         notGenuine + QStringLiteral("not an app)")},
        {"unsigned", [&] {
             Release release;
             release.sign = false;
             publish(build, release);
         }, notGenuine + QStringLiteral("signature check 1)")},
        {"signed by another key", [&] {
             Release release;
             // The signature itself is intact; it just does not belong to the public key given in
             // testOptions().
             release.signer = &otherKey;
             publish(build, release);
         },
         notGenuine + QStringLiteral("signature check 2)")},
        {"changed after signing",
         [&] { publish(build, changedAfterSigning([](const QString& app) { writeFile(app + "/Contents/MacOS/Kestrow", "#!/bin/sh\nrm -rf ~\n"); })); },
         notGenuine + QStringLiteral("signature check 4)")},
        {"mode changed after signing",
         [&] { publish(build, changedAfterSigning([](const QString& app) { QFile::setPermissions(app + "/Contents/MacOS/Kestrow", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeOther | QFileDevice::WriteOther); })); },
         notGenuine + QStringLiteral("signature check 4)")},
        {"file added after signing",
         [&] { publish(build, changedAfterSigning([](const QString& app) { writeFile(app + "/Contents/MacOS/helper", "x"); })); },
         notGenuine + QStringLiteral("signature check 5)")},
        {"wrong build inside", [&] {
             Release release;
             // The feed and the file name say 101 while Info.plist says 105. The bundle is signed
             // with the release key, so only the comparison of builds can reject it.
             release.insideBuild = QStringLiteral("105");
             publish(build, release);
         },
         notGenuine + QStringLiteral("wrong build inside)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, an answer such as junk.zip would still be served in later cases.
        feed_.answers.clear();
        // A new updater starts without the failure and the found build of the case before.
        updater_ = makeUpdater();
        updater_->setAutoUpdate(false);
        c.publishIt();
        EXPECT_EQ(installFound(), Updater::Status::failed(c.text));
        EXPECT_FALSE(updater().working());
        EXPECT_TRUE(updater().found()) << "kept for the next try";
        EXPECT_FALSE(QFileInfo::exists(stage()));
        EXPECT_TRUE(launches_.empty());
        EXPECT_EQ(terminated_, 0);
        EXPECT_EQ(bundle::buildOf(installedApp()), QStringLiteral("100"));
    }
}

TEST_F(UpdaterInstall, AVerifiedBuildIsHandedToTheSwapScriptAndTheProgramQuits)
{
    publish(QStringLiteral("101"));
    std::vector<QString> order;
    updater().willRestart = [&] { order.push_back(QStringLiteral("willRestart")); };
    // Stands for a confirmation left by an earlier update. It must be gone by the time the script
    // is launched, as checked below, or it could pass for one from the new build.
    writeFile(updater().dir() + QStringLiteral("/came-up"), "100");
    EXPECT_EQ(installFound(), Updater::Status::installing());
    EXPECT_EQ(updater().statusText(), QStringLiteral("Installing. Kestrow will reopen by itself."));

    ASSERT_EQ(launches_.size(), 1u);
    const QString dir = updater().dir();
    EXPECT_EQ(launches_[0].program, QStringLiteral("/bin/sh"));
    // The order is the script's interface: the script's path is entry 0, so entry n arrives as its
    // parameter n. The new build's arguments travel as one string in entry 8.
    EXPECT_EQ(launches_[0].arguments,
              (QStringList{dir + "/swap.sh", QString::number(QCoreApplication::applicationPid()), installedApp(),
                           dir + "/stage/Kestrow.app", dir + "/previous.app", dir + "/came-up", dir + "/rolled-back",
                           "101", "--no-net-check --no-window", dir + "/swap-blocked"}));
    QFile script(dir + QStringLiteral("/swap.sh"));
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    EXPECT_EQ(script.readAll(), QByteArray(swapScript));
    // Qt also reports what the current user may do, in the 0x0700 bits. The mask drops those and
    // keeps owner, group and others, so the comparison demands exactly mode 0700.
    EXPECT_EQ(script.permissions() & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/came-up")));
    EXPECT_EQ(bundle::buildOf(dir + QStringLiteral("/stage/Kestrow.app")), QStringLiteral("101"));
    // The archive is removed once unpacked; only the application stays in the stage folder.
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/stage/new.zip")));
    EXPECT_EQ(order, std::vector<QString>{QStringLiteral("willRestart")});
    EXPECT_EQ(terminated_, 1);
    // The updater stays at work after the handover, unlike after a failure, because the program is
    // about to quit.
    EXPECT_TRUE(updater().working());
}

TEST_F(UpdaterInstall, AVisibleWindowIsNotHiddenByTheNewBuild)
{
    publish(QStringLiteral("101"));
    updater().windowVisible = [] { return true; };
    EXPECT_EQ(installFound(), Updater::Status::installing());
    ASSERT_EQ(launches_.size(), 1u);
    // Entry 8 holds the new build's arguments; with a visible window, --no-window is missing from
    // it.
    EXPECT_EQ(launches_[0].arguments.value(8), QStringLiteral("--no-net-check"));
}

TEST_F(UpdaterInstall, ASwapThatCannotStartLeavesTheProgramRunning)
{
    publish(QStringLiteral("101"));
    // The launch is still recorded but reports failure, so the updater must return to a state from
    // which it can start again and must not quit.
    launchSucceeds_ = false;
    EXPECT_EQ(installFound(), Updater::Status::failed(QStringLiteral("Could not start the update.")));
    EXPECT_FALSE(updater().working());
    EXPECT_EQ(terminated_, 0);
    // No new check is needed first: the found build is kept after the failure.
    updater().install();
    EXPECT_TRUE(updater().working()) << "a later install may try again";
    EXPECT_TRUE(installEnds());
}

TEST_F(UpdaterInstall, AFeedCheckWithThenInstallInstallsEvenWhileSomeoneIsConnected)
{
    publish(QStringLiteral("101"));
    updater().setAutoUpdate(false);
    updater().isBusy = [] { return true; };
    // The second argument asks for the install along with the check. It overrides both the
    // switched-off automatic updates and the busy answer, which would hold back an automatic
    // install.
    EXPECT_TRUE(checkNow(true, true));
    EXPECT_TRUE(installEnds());
    EXPECT_EQ(updater().status(), Updater::Status::installing());
}
