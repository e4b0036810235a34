#pragma once
// Who may register: a device whose key a signed-in user enrolled in an account, or one that proves
// it holds one of an account's access keys (and so joins that account).
#include "Store.h"

#include "core/OpenSslHandles.h"

#include <vector>

#include <QString>
#include <optional>

namespace kestrow::server {

// The "error" codes a device can be refused with.
namespace refusal {
inline const QString notSignedIn = QStringLiteral("not-signed-in");
inline const QString badAccessKey = QStringLiteral("bad-access-key");
inline const QString accountSuspended = QStringLiteral("account-suspended");
inline const QString badRequest = QStringLiteral("bad-request");
inline const QString badSignature = QStringLiteral("bad-signature");
inline const QString rateLimited = QStringLiteral("rate-limited");
} // namespace refusal

struct Admission {
    QString error; // empty when admitted
    AccountRecord account;
    std::optional<qint64> accessKeyId; // the key it came in with; none when enrolled

    bool admitted() const { return error.isEmpty(); }
};

// Every device of an account receives the others' names in its device lists, which must stay far
// below the devices' receive limit: longer names are cut to this many UTF-16 units.
inline constexpr qsizetype maxDeviceNameLength = 128;
QString boundedDeviceName(const QString& name);

// What a device presented in "register", its signature already verified.
struct Registration {
    QString deviceId; // derived from pub, never taken from the device
    QByteArray pub;
    QString pubText;
    QString name;
    std::optional<QString> access;
    QString nonce;
};

class Admissions {
public:
    Admissions(Store& store, QByteArray accessKeySecret);

    // Decides, and records the device (name, key, account, last seen) when admitted.
    Admission admit(const Registration& registration, double now);
    // Whether a device admitted earlier may stay, after the records changed.
    Admission recheck(const QString& deviceId, std::optional<qint64> accessKeyId);

private:
    std::optional<AccessKeyRecord> matchingKey(const Registration& r, std::optional<qint64> tryFirst);
    Admission refuse(const QString& code) const { return Admission{code, {}, std::nullopt}; }

    Store& store_;
    // The active keys with their texts, kept between joins: a device that joins with a key is
    // checked against every active key, and there may be thousands. Read again when no key matches
    // or the one that matched has been revoked since.
    struct KnownKey {
        AccessKeyRecord record;
        QByteArray text; // UTF-8 key text: the HMAC key of the proof
    };
    void loadKeys();
    std::optional<qint64> findKey(const QByteArray& proof, const QByteArray& message, std::optional<qint64> tryFirst);

    QByteArray secret_;
    std::vector<KnownKey> keys_;
    bool keysLoaded_ = false;
    ssl::MacPtr mac_;
    ssl::MacContextPtr macContext_;
};

} // namespace kestrow::server
