// What a start finds from the run before: the rollback and blocked notices, and the new build's
// confirmation that it came up.
#include "UpdaterFixture.h"
#include "Waiting.h"

#include "ScriptedSignalingServer.h"
#include "core/Clock.h"
#include "core/KestrowEnv.h"

#include <QFile>
#include <QFileInfo>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// Must match the profile set by the fixture; skipBuild() reads through it what the updater saved.
const QString suite = QStringLiteral("com.marlix.kestrow.app.updatetest");

class UpdaterStart : public UpdaterFixture {
protected:
    // Asks the updater for its folder, which creates the updater if needed. Markers have to be
    // written before start(), which reads them.
    void writeMarker(const QString& name, const QByteArray& content)
    {
        QFile file(updater().dir() + QLatin1Char('/') + name);
        file.open(QIODevice::WriteOnly);
        file.write(content);
    }
    QString skipBuild() { return preferenceSuite(suite)->value(QStringLiteral("skipBuild")).toString(); }
    // Nothing means there is no confirmation file; an existing but empty file gives an empty array
    // instead.
    std::optional<QByteArray> cameUp()
    {
        QFile file(updater().dir() + QStringLiteral("/came-up"));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return file.readAll();
    }
};

} // namespace

TEST_F(UpdaterStart, ARolledBackBuildIsSkippedAndReported)
{
    // The space and the line break around the number must be stripped, or the skipped build would
    // not compare equal to 101.
    writeMarker(QStringLiteral("rolled-back"), " 101\n");
    updater().start();
    EXPECT_EQ(updater().status(), Updater::Status::failed(QStringLiteral(
                                      "The update to build 101 did not start properly, so the previous version was put back.")));
    EXPECT_EQ(skipBuild(), QStringLiteral("101"));
    EXPECT_FALSE(QFileInfo::exists(updater().dir() + QStringLiteral("/rolled-back")));
}

TEST_F(UpdaterStart, WithBothMarkersTheBlockedNoticeIsShown)
{
    writeMarker(QStringLiteral("rolled-back"), "101");
    writeMarker(QStringLiteral("swap-blocked"), "102");
    updater().start();
    EXPECT_EQ(updater().statusText(), QStringLiteral("Kestrow could not replace itself with the new version. Download it "
                                                     "from downloads.example/kestrow and install it by hand this once."));
    // The blocked marker also decides the skipped build: 102 is saved, not the 101 of the
    // rollback, although both files are removed.
    EXPECT_EQ(skipBuild(), QStringLiteral("102"));
    EXPECT_FALSE(QFileInfo::exists(updater().dir() + QStringLiteral("/rolled-back")));
    EXPECT_FALSE(QFileInfo::exists(updater().dir() + QStringLiteral("/swap-blocked")));

    // A new updater plays the next start of the program. With the markers gone it has nothing to
    // report.
    updater_ = makeUpdater();
    updater().start();
    EXPECT_EQ(updater().status(), Updater::Status::idle()) << "each notice is shown once";
}

TEST_F(UpdaterStart, WithoutTheNetworkCheckTheNewBuildConfirmsAfterTwentySeconds)
{
    ScopedManualClock clock;
    // Made after the manual clock, so that the confirmation delay is measured on it.
    updater_ = makeUpdater({QStringLiteral("--after-update"), QStringLiteral("--no-net-check")});
    updater().start();
    clock.clock.advance(Updater::confirmDelay - std::chrono::milliseconds(1));
    EXPECT_FALSE(cameUp());
    clock.clock.advance(std::chrono::milliseconds(1));
    // The file holds the number of the running build, here the installed 100.
    EXPECT_EQ(cameUp(), QByteArray("100"));
}

TEST_F(UpdaterStart, AConfiguredNewBuildConfirmsOnceItIsOnlineAndOnlyOnce)
{
    ScopedManualClock clock;
    ScriptedSignalingServer server;
    // With a server address and a key set, and without --no-net-check, the delay alone is not
    // enough: the build must get online first.
    core_->setServerURL(server.url());
    core_->setAccessKey(QStringLiteral("key-0123456789abcdef"));
    updater_ = makeUpdater({QStringLiteral("--after-update")});
    updater().start();
    clock.clock.advance(Updater::confirmDelay);
    EXPECT_FALSE(cameUp()) << "waits for the server";

    core_->connect();
    ASSERT_TRUE(waitFor([&] { return cameUp().has_value(); }));
    EXPECT_EQ(cameUp(), QByteArray("100"));

    // Removes the first confirmation so that a second one would be visible.
    QFile::remove(updater().dir() + QStringLiteral("/came-up"));
    server.closeAll();
    ASSERT_TRUE(waitFor([&] {
        // Time stands still unless it is moved, so each poll advances it a second to let a delayed
        // reconnect take place.
        clock.clock.advance(std::chrono::seconds(1));
        // The second connection is required because the state might still read online from the
        // first.
        return server.connections >= 2 && core_->state() == SignalingClient::State::online();
    }));
    EXPECT_FALSE(cameUp()) << "confirmed once per process";
}

TEST_F(UpdaterStart, AConfiguredNewBuildAlreadyOnlineConfirmsAtOnce)
{
    ScriptedSignalingServer server;
    core_->setServerURL(server.url());
    core_->setAccessKey(QStringLiteral("key-0123456789abcdef"));
    core_->connect();
    ASSERT_TRUE(waitFor([&] { return core_->state() == SignalingClient::State::online(); }));
    // The updater is made when the core is already online, so it cannot count on a later change of
    // state; start() has to look at the current one. The file is checked without waiting.
    updater_ = makeUpdater({QStringLiteral("--after-update")});
    updater().start();
    EXPECT_EQ(cameUp(), QByteArray("100"));
}
