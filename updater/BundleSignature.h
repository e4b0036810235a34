#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

namespace kestrow {
class DeviceIdentity;
}

// The maker's release signature over a bundle: a manifest of every file and link of the bundle
// (kind, permission bits, SHA-256, path) signed with the maker's Ed25519 release key. A bundle is
// genuine when the signature verifies with the maker's public key, the manifest names this
// application, every listed entry is there unchanged and nothing unlisted was added.
namespace kestrow::bundle {

inline constexpr const char* manifestPath = "Contents/Signature/manifest";
inline constexpr const char* signaturePath = "Contents/Signature/manifest.sig";

// Outcomes of the signature check; the number is shown in the reason "signature check N".
enum class SignatureStatus : int {
    valid = 0,
    notSigned = 1,     // no manifest or no signature
    badSignature = 2,  // not signed by the maker's key
    otherIdentifier = 3,
    fileChanged = 4,   // a listed file or link is missing or differs
    unlistedFile = 5,  // something was added after signing
    unreadable = 6,    // the bundle's files could not be read
};

// The manifest of the bundle as it is now; nothing when a file cannot be read or a path cannot
// be written on one line.
std::optional<QByteArray> makeManifest(const QString& bundlePath);
// Writes the manifest and its signature into the bundle.
bool signBundle(const QString& bundlePath, const DeviceIdentity& releaseKey, QString* error);

SignatureStatus checkSignature(const QString& bundlePath, const QByteArray& makerPublicKey);

// Nothing when the bundle is genuine and carries `expectBuild`; otherwise the short reason.
std::optional<QString> whyNotGenuine(const QString& bundlePath, const QString& expectBuild,
                                     const QByteArray& makerPublicKey);

} // namespace kestrow::bundle
