/*
 * Sets up an installed app, a published release and the waiting that the updater tests share. The
 * constructor makes the installed bundle of build 100, the served folder and the core; the updater
 * comes later, from updater() on first use or from makeUpdater() when a test needs its own
 * arguments or moment. publish() makes, signs and zips a bundle and points latest.json at it,
 * after which checkNow() and installEnds() wait for what the updater makes of it.
 */
#include "UpdaterFixture.h"

#include "Waiting.h"
#include "core/KestrowCrypto.h"
#include "updater/AppBundle.h"
#include "updater/BundleSignature.h"
#include "updater/FileDigest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>

namespace kestrow::test {

void makeBundle(const QString& path, const QString& build, const QString& version)
{
    QDir().mkpath(path + QStringLiteral("/Contents/MacOS"));
    QFile program(path + QStringLiteral("/Contents/MacOS/Kestrow"));
    program.open(QIODevice::WriteOnly);
    program.write("#!/bin/sh\nexit 0\n");
    program.close();
    // Mode 0755, set before any signing. The mode is covered by the signature, as the install
    // tests show by changing it afterwards.
    program.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                           | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                           | QFileDevice::ExeOther);
    bundle::writeInfoPlist(path, {{QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.marlix.kestrow")},
                                  {QStringLiteral("CFBundleVersion"), build},
                                  {QStringLiteral("CFBundleShortVersionString"), version}});
}

bool zipBundle(const QString& bundle, const QString& zipPath)
{
    QProcess zip;
    // Run from the parent folder so that paths in the archive begin with the bundle's own name,
    // such as Kestrow.app/Contents.
    zip.setWorkingDirectory(QFileInfo(bundle).absolutePath());
    // zip adds to an archive that already exists, so files of an earlier bundle would stay inside.
    QFile::remove(zipPath);
    zip.start(QStringLiteral("/usr/bin/zip"), {QStringLiteral("-qry"), zipPath, QFileInfo(bundle).fileName()});
    return zip.waitForFinished(60'000) && zip.exitStatus() == QProcess::NormalExit && zip.exitCode() == 0;
}

QByteArray feedBody(const QString& build, const QString& zip, const QString& sha256, const QString& version)
{
    QJsonObject feed{{"build", build}, {"zip", zip}, {"sha256", sha256}};
    // Null, not empty: the default argument leaves the key out, while an empty but non-null
    // version is written as an empty string.
    if (!version.isNull())
        feed.insert(QStringLiteral("version"), version);
    return QJsonDocument(feed).toJson(QJsonDocument::Compact);
}

UpdaterFixture::UpdaterFixture()
{
    makeBundle(installedApp(), QStringLiteral("100"));
    feed_.folder = home_.path() + QStringLiteral("/served");
    QDir().mkpath(feed_.folder);
    core_ = std::make_unique<AppCore>();
}

Updater::Options UpdaterFixture::testOptions(const QStringList& arguments)
{
    Updater::Options options;
    options.feed = feed_.feedUrl();
    options.makerPublicKey = releaseKey_.pub();
    options.downloadPage = QStringLiteral("downloads.example/kestrow");
    options.bundlePath = installedApp();
    options.arguments = arguments;
    // Reads launchSucceeds_ when called, so a test can change it after the updater was made. Both
    // callbacks hold the fixture's address, so the updater must not outlive it.
    options.startDetached = [this](const QString& program, const QStringList& args) {
        launches_.push_back({program, args});
        return launchSucceeds_;
    };
    options.terminate = [this] { ++terminated_; };
    return options;
}

std::unique_ptr<Updater> UpdaterFixture::makeUpdater(const QStringList& arguments)
{
    return std::make_unique<Updater>(*core_, testOptions(arguments));
}

Updater& UpdaterFixture::updater()
{
    if (!updater_)
        updater_ = makeUpdater();
    return *updater_;
}

// Uses updater_ directly and does not create it, so an updater must exist before this is called.
QString UpdaterFixture::stage() const { return updater_->dir() + QStringLiteral("/stage"); }

QString UpdaterFixture::publish(const QString& build) { return publish(build, Release{}); }

QString UpdaterFixture::publish(const QString& build, const Release& release)
{
    const QString folder = home_.path() + QStringLiteral("/release-") + build;
    const QString app = folder + QStringLiteral("/Kestrow.app");
    // A second release of the same build must not inherit files that an earlier one added.
    QDir(folder).removeRecursively();
    makeBundle(app, release.insideBuild.isEmpty() ? build : release.insideBuild);
    QString error;
    if (release.sign) {
        EXPECT_TRUE(bundle::signBundle(app, release.signer ? *release.signer : releaseKey_, &error)) << error.toStdString();
    }
    // Runs after signing but before zipping, so the announced digest matches the changed bundle
    // and only the genuineness check can notice.
    if (release.afterSigning)
        release.afterSigning(app);
    const QString name = QStringLiteral("Kestrow-") + build + QStringLiteral(".zip");
    const QString zip = feed_.folder + QLatin1Char('/') + name;
    EXPECT_TRUE(zipBundle(app, zip));
    feed_.answers[QStringLiteral("latest.json")] = {200, feedBody(build, name, fileSha256(zip).value_or(QString()))};
    return zip;
}

bool UpdaterFixture::checkNow(bool manual, bool thenInstall)
{
    std::optional<bool> result;
    updater().check(manual, thenInstall, [&](bool found) { result = found; });
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }, 30'000));
    // A check that does not end in 30 seconds fails the test and counts as nothing found.
    return result.value_or(false);
}

bool UpdaterFixture::installEnds()
{
    // Failure ends the wait as well, so true does not mean the install succeeded; callers look at
    // the status.
    return waitFor([&] {
        return updater().status().kind == Updater::Status::Kind::installing
            || updater().status().kind == Updater::Status::Kind::failed;
    }, 30'000);
}

} // namespace kestrow::test
