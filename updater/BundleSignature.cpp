/*
 * Describes a bundle's files as a text manifest, signs that text, and later checks a bundle by
 * building the same lines from disk and comparing them with the signed ones. collect makes the
 * lines for both sides, so signing and checking share one format. signBundle has to come after the
 * last change to the bundle, because a later edit, mode change or added file makes checkSignature
 * fail. whyNotGenuine adds tests of the bundle's shape and build number and turns the outcome into
 * a short reason.
 */
#include "BundleSignature.h"

#include "AppBundle.h"
#include "FileDigest.h"
#include "core/DeviceIdentity.h"
#include "core/KestrowCrypto.h"
#include "core/KestrowEnv.h"
#include "core/OpenSslHandles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSaveFile>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow::bundle {
namespace {

// checkSignature compares these first lines byte for byte, so changing either text makes bundles
// signed earlier end as otherIdentifier.
const QByteArray header = QByteArrayLiteral("kestrow manifest 1\n");
const QByteArray identifierPrefix = QByteArrayLiteral("identifier ");

// The manifest cannot hold its own digest, nor that of a signature made after it. Just these two
// exact paths are left out; another file in the same folder is listed like the rest.
bool isSignatureFile(const QString& relative)
{
    return relative == QLatin1String(manifestPath) || relative == QLatin1String(signaturePath);
}

// One "kind mode digest path" line per file and link, keyed by path.
bool collect(const QString& root, const QString& relative, QMap<QString, QByteArray>& entries)
{
    const QDir dir(relative.isEmpty() ? root : root + QLatin1Char('/') + relative);
    // Hidden brings in dot files, and System brings in broken links and special files, which a
    // plain listing would pass over.
    const QFileInfoList children =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& child : children) {
        const QString path = relative.isEmpty() ? child.fileName() : relative + QLatin1Char('/') + child.fileName();
        if (isSignatureFile(path))
            continue;
        struct stat info {};
        // lstat describes a link itself, so a link to a folder is recorded as a link and not
        // descended into. A line break in a path would split its entry in two, so it stops the
        // walk.
        if (::lstat(QFile::encodeName(child.absoluteFilePath()).constData(), &info) != 0 || path.contains(QLatin1Char('\n')))
            return false;
        QByteArray kind;
        std::optional<QString> digest;
        if (S_ISLNK(info.st_mode)) {
            kind = "link";
            // The link's own text, not what it points to.
            QByteArray raw(PATH_MAX, '\0');
            const ssize_t length = ::readlink(QFile::encodeName(child.absoluteFilePath()).constData(), raw.data(), raw.size());
            if (length < 0)
                return false;
            raw.truncate(length);
            digest = crypto::hex(crypto::sha256(raw));
        } else if (S_ISDIR(info.st_mode)) {
            // A folder gets no line of its own; the files and links below it do, with paths
            // relative to the bundle's root.
            if (!collect(root, path, entries))
                return false;
            continue;
        } else if (S_ISREG(info.st_mode)) {
            kind = "file";
            digest = fileSha256(child.absoluteFilePath());
        }
        // A socket, pipe or device leaves `kind` empty and an unreadable file leaves `digest`
        // empty. Either one fails the whole walk, not just this entry.
        if (kind.isEmpty() || !digest)
            return false;
        // An executable with mode rwxr-xr-x gives "file 0755", its digest and its path, parted by
        // single blanks. The mask drops the file type bits, and the padding keeps the mode at four
        // octal digits.
        entries.insert(path, kind + ' ' + QByteArray::number(info.st_mode & 07777, 8).rightJustified(4, '0') + ' '
                                 + digest->toLatin1() + ' ' + path.toUtf8());
    }
    return true;
}

std::optional<QMap<QString, QByteArray>> entriesOf(const QString& bundlePath)
{
    QMap<QString, QByteArray> entries;
    if (!collect(bundlePath, {}, entries))
        return std::nullopt;
    return entries;
}

std::optional<QByteArray> readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace

std::optional<QByteArray> makeManifest(const QString& bundlePath)
{
    const auto entries = entriesOf(bundlePath);
    if (!entries)
        return std::nullopt;
    // The map hands out its lines sorted by path, so an unchanged tree gives the same bytes each
    // time.
    QByteArray manifest = header + identifierPrefix + applicationId + '\n';
    for (const QByteArray& line : *entries)
        manifest += line + '\n';
    return manifest;
}

bool signBundle(const QString& bundlePath, const DeviceIdentity& releaseKey, QString* error)
{
    const auto manifest = makeManifest(bundlePath);
    if (!manifest) {
        *error = QStringLiteral("cannot read every file of %1").arg(bundlePath);
        return false;
    }
    const QByteArray signature = releaseKey.sign(*manifest);
    // The result is not looked at here, since a missing folder makes the open below fail and
    // report the path.
    QDir().mkpath(QFileInfo(bundlePath + QLatin1Char('/') + QLatin1String(manifestPath)).absolutePath());
    for (const auto& [name, content] : {std::pair{manifestPath, *manifest}, std::pair{signaturePath, signature}}) {
        QSaveFile file(bundlePath + QLatin1Char('/') + QLatin1String(name));
        // An empty signature counts as a failure in the first round, before either file is opened.
        if (signature.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(content) != content.size()
            || !file.commit()) {
            *error = QStringLiteral("cannot write %1").arg(file.fileName());
            return false;
        }
    }
    return true;
}

SignatureStatus checkSignature(const QString& bundlePath, const QByteArray& makerPublicKey)
{
    const auto manifest = readFile(bundlePath + QLatin1Char('/') + QLatin1String(manifestPath));
    const auto signature = readFile(bundlePath + QLatin1Char('/') + QLatin1String(signaturePath));
    if (!manifest || !signature)
        return SignatureStatus::notSigned;
    // The signature is verified before the manifest is taken apart, so the code below only reads
    // text signed with the maker's key.
    if (!DeviceIdentity::verify(makerPublicKey, *manifest, *signature))
        return SignatureStatus::badSignature;

    QList<QByteArray> lines = manifest->split('\n');
    // split() removes the line ends, so one is put back for the comparison with the header.
    if (lines.size() < 2 || lines[0] + '\n' != header || lines[1] != identifierPrefix + applicationId)
        return SignatureStatus::otherIdentifier;
    const auto present = entriesOf(bundlePath);
    if (!present)
        return SignatureStatus::unreadable;
    qsizetype listed = 0;
    // Entries begin after the header and identifier lines. The manifest's final line end leaves
    // one empty item, which is skipped.
    for (qsizetype i = 2; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        // The path is everything after the third blank; it may hold blanks itself.
        const QList<QByteArray> fields = lines[i].split(' ');
        if (fields.size() < 4)
            return SignatureStatus::fileChanged;
        // With "file", "0644" and a digest of 64 digits, 4 + 4 + 64 + 3 blanks make 75, so the
        // path starts at index 75.
        const QString path = QString::fromUtf8(lines[i].mid(fields[0].size() + fields[1].size() + fields[2].size() + 3));
        // Comparing the whole line covers kind, mode, digest and path at once. A path that is not
        // on disk yields an empty value, which cannot equal the line, so missing entries end here
        // too.
        if (present->value(path) != lines[i])
            return SignatureStatus::fileChanged;
        ++listed;
    }
    // Each listed line has matched an entry by now, so a difference in count means extra entries:
    // 10 listed and 11 present give unlistedFile.
    return listed == present->size() ? SignatureStatus::valid : SignatureStatus::unlistedFile;
}

std::optional<QString> whyNotGenuine(const QString& bundlePath, const QString& expectBuild,
                                     const QByteArray& makerPublicKey)
{
    // This key is built only to learn whether OpenSSL takes it. An empty or wrongly sized build
    // setting is then reported as such and not as a bad signature.
    const ssl::PkeyPtr key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(makerPublicKey.constData()),
        static_cast<size_t>(makerPublicKey.size())));
    if (makerPublicKey.size() != 32 || !key)
        return QStringLiteral("could not build the check");
    if (!QFileInfo(bundlePath).isDir() || !QFileInfo(bundlePath + QLatin1Char('/') + QLatin1String(executablePath)).isFile())
        return QStringLiteral("not an app");
    // The enum's number becomes part of the text, so a bundle without a manifest reads "signature
    // check 1". Renumbering the enum would change what users are shown.
    if (const SignatureStatus status = checkSignature(bundlePath, makerPublicKey); status != SignatureStatus::valid)
        return QStringLiteral("signature check %1").arg(static_cast<int>(status));
    const auto info = readInfoPlist(bundlePath);
    // Info.plist is read once the signature holds, when it is known to be the signed one. The
    // builds must be equal as text, so a genuine bundle of an older build is turned down as well.
    if (!info || !info->contains(QStringLiteral("CFBundleVersion")) || info->value(QStringLiteral("CFBundleVersion")) != expectBuild)
        return QStringLiteral("wrong build inside");
    return std::nullopt;
}

} // namespace kestrow::bundle
