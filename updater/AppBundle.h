#pragma once
#include <QMap>
#include <QString>
#include <optional>

// The application bundle: a relocatable folder Kestrow.app holding Contents/MacOS/Kestrow, an
// optional Contents/Resources/cardpipe and Contents/Info.plist with the bundle's identity.
namespace kestrow::bundle {

inline constexpr const char* executablePath = "Contents/MacOS/Kestrow";
inline constexpr const char* cardpipePath = "Contents/Resources/cardpipe";
inline constexpr const char* infoPlistPath = "Contents/Info.plist";

// The bundle the running program belongs to: two folders above its executable when that lies in
// Contents/MacOS, otherwise the executable's own folder (a program run from the build tree).
QString runningBundlePath();

// The string members of an XML property list's top-level dictionary; nothing when the file
// cannot be read or is not such a list.
std::optional<QMap<QString, QString>> readInfoPlist(const QString& bundlePath);
bool writeInfoPlist(const QString& bundlePath, const QMap<QString, QString>& strings);

// CFBundleVersion, or "0"; CFBundleShortVersionString, or empty.
QString buildOf(const QString& bundlePath);
QString versionOf(const QString& bundlePath);

// Whether a bundle at this path may replace itself: a ".app" folder, not on a mounted image or
// volume, not in a translocated copy, in a folder the user can write.
bool canReplaceSelf(const QString& bundlePath);
bool folderWritable(const QString& path);

} // namespace kestrow::bundle
