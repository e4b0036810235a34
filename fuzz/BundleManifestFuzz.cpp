// A downloaded bundle's signed manifest and its Info.plist. Only the maker can sign a manifest,
// but the check must stay sound on anything signed: the first part of the input (up to a line
// "--") is the manifest, signed here with the key the check is given; the rest is the Info.plist.
// An empty first part stands for the bundle's true manifest, so the plist is reached too.
#include "FuzzSupport.h"
#include "core/DeviceIdentity.h"
#include "updater/AppBundle.h"
#include "updater/BundleSignature.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>

namespace {

bool write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

kestrow::DeviceIdentity* maker = nullptr;
QTemporaryDir* folder = nullptr; // one bundle, rewritten for each input

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kestrow::fuzz::start();
    maker = new kestrow::DeviceIdentity(kestrow::DeviceIdentity::generate());
    folder = new QTemporaryDir;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrow;
    const QByteArray input = fuzz::bytes(data, size);
    const qsizetype cut = input.indexOf("\n--\n");
    const QByteArray manifest = cut < 0 ? input : input.left(cut + 1);
    const QByteArray plist = cut < 0 ? QByteArray() : input.mid(cut + 4);

    const QString app = folder->path() + QStringLiteral("/Kestrow.app");
    write(app + QStringLiteral("/Contents/MacOS/Kestrow"), QByteArrayLiteral("#!/bin/sh\n"));
    write(app + QStringLiteral("/Contents/Info.plist"), plist);
    const QByteArray signedManifest = manifest.isEmpty() ? bundle::makeManifest(app).value_or(QByteArray()) : manifest;
    write(app + QLatin1Char('/') + QLatin1String(bundle::manifestPath), signedManifest);
    write(app + QLatin1Char('/') + QLatin1String(bundle::signaturePath), maker->sign(signedManifest));

    bundle::readInfoPlist(app);
    bundle::checkSignature(app, maker->pub());
    bundle::whyNotGenuine(app, QStringLiteral("42"), maker->pub());
    return 0;
}
