/*
 * Turns a build tree into a release: an application bundle, its zip and a latest.json that names
 * the zip with its digest. makeRelease runs the steps in a fixed order, since the signature covers
 * a finished bundle, the zip must contain the signature, and the digest is taken from the finished
 * zip. The first failing step stops the run and leaves its message in `error`, which must not be
 * null.
 */
#include "ReleaseBuilder.h"

#include "core/KestrowEnv.h"
#include "updater/AppBundle.h"
#include "updater/BundleSignature.h"
#include "updater/FileDigest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <algorithm>

namespace kestrow::release {
namespace {

// Modes are set explicitly, so the shipped files do not inherit whatever the build tree or the
// umask gives.
constexpr QFileDevice::Permissions programMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
    | QFileDevice::ExeOther;
constexpr QFileDevice::Permissions dataMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// QFile::copy does not overwrite, so the target must not exist yet; buildBundle ensures this by
// clearing the bundle first.
bool copyProgram(const QString& from, const QString& to, QString* error)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    if (!QFile::copy(from, to) || !QFile::setPermissions(to, programMode)) {
        *error = QStringLiteral("cannot copy %1 to %2").arg(from, to);
        return false;
    }
    return true;
}

bool buildBundle(const ReleaseRequest& request, const QString& app, QString* error)
{
    QDir(app).removeRecursively();
    const QString program = request.buildTree + QStringLiteral("/app/Kestrow");
    if (!QFileInfo(program).isExecutable()) {
        *error = QStringLiteral("%1 is missing: build the program first").arg(program);
        return false;
    }
    if (!copyProgram(program, app + QLatin1Char('/') + QLatin1String(bundle::executablePath), error))
        return false;
    const QString cardpipe = request.buildTree + QStringLiteral("/cardpipe/cardpipe");
    // This program is optional: without an executable one the bundle is built anyway, but a failed
    // copy still fails the release.
    if (QFileInfo(cardpipe).isExecutable()
        && !copyProgram(cardpipe, app + QLatin1Char('/') + QLatin1String(bundle::cardpipePath), error))
        return false;
    const bool written = bundle::writeInfoPlist(app, {
        {QStringLiteral("CFBundleIdentifier"), QLatin1String(applicationId)},
        {QStringLiteral("CFBundleName"), QStringLiteral("Kestrow")},
        {QStringLiteral("CFBundleExecutable"), QStringLiteral("Kestrow")},
        {QStringLiteral("CFBundleVersion"), request.build},
        {QStringLiteral("CFBundleShortVersionString"), request.version},
    });
    const QString plist = app + QLatin1Char('/') + QLatin1String(bundle::infoPlistPath);
    if (!written || !QFile::setPermissions(plist, dataMode)) {
        *error = QStringLiteral("cannot write %1").arg(plist);
        return false;
    }
    return true;
}

bool zipBundle(const QString& app, const QString& zip, QString* error)
{
    // zip adds to an archive that already exists, which would keep entries from an earlier run.
    QFile::remove(zip);
    QProcess process;
    // Run from the bundle's parent directory with only its name as argument, so that paths in the
    // archive start at Kestrow.app.
    process.setWorkingDirectory(QFileInfo(app).absolutePath());
    // -y keeps links as links; -X leaves out extra attributes the unpacking does not need.
    process.start(QStringLiteral("/usr/bin/zip"), {QStringLiteral("-qryX"), zip, QFileInfo(app).fileName()});
    // Waits without a time limit; a zip that could not be started also ends up here, as
    // waitForFinished then returns false.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("zip failed: %1").arg(QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

} // namespace

bool makeRelease(const ReleaseRequest& request, const DeviceIdentity& key, QString* error)
{
    // all_of is true for an empty string, hence the separate test. The build also becomes part of
    // the zip's file name, where digits cannot form a path.
    if (request.build.isEmpty()
        || !std::all_of(request.build.cbegin(), request.build.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); })) {
        *error = QStringLiteral("the build must be a string of digits");
        return false;
    }
    const QString out = QDir(request.outDir).absolutePath();
    QDir().mkpath(out);
    const QString app = out + QStringLiteral("/Kestrow.app");
    const QString zipName = QStringLiteral("Kestrow-") + request.build + QStringLiteral(".zip");
    const QString zip = out + QLatin1Char('/') + zipName;
    if (!buildBundle(request, app, error) || !bundle::signBundle(app, key, error) || !zipBundle(app, zip, error))
        return false;
    const auto digest = fileSha256(zip);
    // QSaveFile replaces latest.json only on commit, so a failure here leaves the previous feed in
    // place. The empty digest used as a fallback below is never published, because the check on
    // `digest` comes before the commit.
    QSaveFile feed(out + QStringLiteral("/latest.json"));
    const QByteArray body = QJsonDocument(QJsonObject{{"build", request.build}, {"version", request.version},
                                                      {"zip", zipName}, {"sha256", digest.value_or(QString())}})
                                .toJson();
    if (!digest || !feed.open(QIODevice::WriteOnly) || feed.write(body) != body.size() || !feed.commit()) {
        *error = QStringLiteral("cannot write %1").arg(feed.fileName());
        return false;
    }
    return true;
}

} // namespace kestrow::release
