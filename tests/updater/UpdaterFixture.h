#pragma once
#include "FeedServer.h"
#include "TempHome.h"

#include "account/AppCore.h"
#include "core/DeviceIdentity.h"
#include "updater/Updater.h"

#include <QJsonObject>
#include <QStringList>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

namespace kestrow::test {

// A minimal bundle: an executable, and Info.plist with the build and version.
void makeBundle(const QString& path, const QString& build, const QString& version = QStringLiteral("1.0"));
// Zips the folder `bundle` (named Kestrow.app) into `zipPath`, links kept; false on failure.
bool zipBundle(const QString& bundle, const QString& zipPath);
QByteArray feedBody(const QString& build, const QString& zip, const QString& sha256, const QString& version = {});

// An updater over a real core, a bundle at home/Applications/Kestrow.app (build 100) and a
// local HTTPS feed; the swap script's start and the program's end are recorded, not done.
class UpdaterFixture : public testing::Test {
protected:
    UpdaterFixture();

    Updater::Options testOptions(const QStringList& arguments = {});
    std::unique_ptr<Updater> makeUpdater(const QStringList& arguments = {});
    Updater& updater();

    // Publishes `build` on the feed: a bundle made, changed by `touch` before or after signing
    // as asked, zipped, and announced with the zip's digest. Returns the zip's path.
    struct Release {
        QString insideBuild;                     // the build Info.plist names; `build` when empty
        const DeviceIdentity* signer = nullptr;  // the release key when null
        bool sign = true;
        std::function<void(const QString& bundle)> afterSigning;
    };
    QString publish(const QString& build, const Release& release);
    QString publish(const QString& build);

    // Runs a check to its end; returns what `done` delivered.
    bool checkNow(bool manual, bool thenInstall = false);
    // Waits until the install has ended: swapped, or failed.
    bool installEnds();

    QString installedApp() const { return home_.path() + QStringLiteral("/Applications/Kestrow.app"); }
    QString stage() const;

    TempHome home_;
    ScopedEnv profile_{"KESTROW_PROFILE", QByteArray("updatetest")};
    DeviceIdentity releaseKey_ = DeviceIdentity::generate();
    FeedServer feed_;
    std::unique_ptr<AppCore> core_;
    std::unique_ptr<Updater> updater_;
    struct Launch {
        QString program;
        QStringList arguments;
    };
    std::vector<Launch> launches_;
    bool launchSucceeds_ = true;
    int terminated_ = 0;
};

} // namespace kestrow::test
