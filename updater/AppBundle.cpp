/*
 * Finds the running program's bundle, reads and writes a bundle's Info.plist as a flat map of
 * strings, and judges from path and permissions whether a bundle can be replaced. The build and
 * version lookups both go through readInfoPlist and parse the file anew at each call. Nothing is
 * cached, so an answer describes the disk at that moment.
 */
#include "AppBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <unistd.h>

namespace kestrow::bundle {

QString runningBundlePath()
{
    const QString dir = QCoreApplication::applicationDirPath();
    // For example, /opt/Kestrow.app/Contents/MacOS becomes /opt/Kestrow.app. cleanPath works on
    // the text alone and does not resolve links.
    if (dir.endsWith(QLatin1String("/Contents/MacOS")))
        return QDir::cleanPath(dir + QStringLiteral("/../.."));
    return dir;
}

std::optional<QMap<QString, QString>> readInfoPlist(const QString& bundlePath)
{
    QFile file(bundlePath + QLatin1Char('/') + QLatin1String(infoPlistPath));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QXmlStreamReader xml(&file);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist") || !xml.readNextStartElement()
        || xml.name() != QLatin1String("dict"))
        return std::nullopt;
    QMap<QString, QString> strings;
    QString key;
    // Walks the dictionary's direct children. A key's text waits in `key` for the next element: a
    // string is stored under it, another type such as an array is skipped whole, and the key is
    // then cleared so that it cannot be paired with a second value.
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("key")) {
            key = xml.readElementText();
            continue;
        }
        if (xml.name() == QLatin1String("string") && !key.isNull())
            strings.insert(key, xml.readElementText());
        else
            xml.skipCurrentElement();
        key.clear();
    }
    // The loop also ends on malformed XML, so without this test a truncated file would pass as a
    // shorter dictionary.
    if (xml.hasError())
        return std::nullopt;
    return strings;
}

// Replaces the whole file with the given strings. Writing back a map from readInfoPlist therefore
// drops members of other types, which that map never held.
bool writeInfoPlist(const QString& bundlePath, const QMap<QString, QString>& strings)
{
    QSaveFile file(bundlePath + QLatin1Char('/') + QLatin1String(infoPlistPath));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QXmlStreamWriter xml(&file);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("plist"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    xml.writeStartElement(QStringLiteral("dict"));
    for (auto it = strings.cbegin(); it != strings.cend(); ++it) {
        xml.writeTextElement(QStringLiteral("key"), it.key());
        xml.writeTextElement(QStringLiteral("string"), it.value());
    }
    xml.writeEndDocument();
    // Without commit() the QSaveFile discards its temporary file and the earlier Info.plist stays.
    return !xml.hasError() && file.commit();
}

QString buildOf(const QString& bundlePath)
{
    const auto info = readInfoPlist(bundlePath);
    return info && info->contains(QStringLiteral("CFBundleVersion")) ? info->value(QStringLiteral("CFBundleVersion"))
                                                                     : QStringLiteral("0");
}

QString versionOf(const QString& bundlePath)
{
    const auto info = readInfoPlist(bundlePath);
    return info ? info->value(QStringLiteral("CFBundleShortVersionString")) : QString();
}

bool folderWritable(const QString& path) { return ::access(QFile::encodeName(path).constData(), W_OK) == 0; }

bool canReplaceSelf(const QString& bundlePath)
{
    // The folder tested is the bundle's parent, /opt for /opt/Kestrow.app, because renaming the
    // bundle changes entries of that folder.
    return QFileInfo(bundlePath).suffix() == QLatin1String("app") && !bundlePath.startsWith(QLatin1String("/Volumes/"))
        && !bundlePath.contains(QLatin1String("/AppTranslocation/"))
        && folderWritable(QFileInfo(bundlePath).absolutePath());
}

} // namespace kestrow::bundle
