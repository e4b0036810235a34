/*
 * Prepares both halves of a pairing by entering the two profiles in turn, with a separate AppCore
 * for each visit. The viewer's identity is read first because the host's paired list needs it; the
 * host visit then yields the device id and salt under which the viewer finally stores the
 * password's key.
 */
#include "DemoPairing.h"

#include "account/AppCore.h"
#include "account/InProfile.h"
#include "core/KestrowCrypto.h"
#include "host/HostModel.h"
#include "host/PairedDevice.h"

#include <QDateTime>

namespace kestrow {

std::optional<QString> pairForDemo(const QString& hostProfile, const QString& viewerProfile, const QString& hostName)
{
    QString viewerId, viewerName;
    QByteArray viewerPub;
    inProfile(viewerProfile, [&] {
        AppCore core;
        viewerId = core.identity().id();
        viewerPub = core.identity().pub();
        viewerName = core.deviceName();
    });

    // Nobody needs to know the password: only its key moves to the viewer.
    const QString password = QString::fromLatin1(crypto::random(18).toBase64());
    QString hostId;
    QByteArray salt;
    bool stored = false;
    inProfile(hostProfile, [&] {
        AppCore core;
        hostId = core.identity().id();
        const auto prefs = core.env().defaults();
        prefs->setValue(QStringLiteral("deviceName"), hostName);
        prefs->sync();
        // Pairing times count seconds from pairedEpoch, not from the Unix epoch.
        const double added = double(QDateTime::currentSecsSinceEpoch()) - pairedEpoch;
        stored = core.env().secrets().set(
            QStringLiteral("paired"),
            encodePairedList({PairedDevice{viewerId, QString::fromLatin1(viewerPub.toBase64()), viewerName, added}}));
        HostModel host(core);
        host.setAllowControl(true);
        host.setPassword(password);
        // Read after setPassword, so that the viewer's key is derived with the salt that belongs
        // to this password.
        salt = core.env().secrets().get(QStringLiteral("unattendedSalt")).value_or(QByteArray());
    });
    // A missing salt was turned into an empty array above and is caught by the length check.
    if (!stored || salt.size() != 16)
        return std::nullopt;

    inProfile(viewerProfile, [&] {
        AppCore core;
        stored = core.env().secrets().set(QStringLiteral("pw-") + hostId, salt + crypto::passwordKey(password, salt));
    });
    return stored ? std::optional<QString>(hostId) : std::nullopt;
}

} // namespace kestrow
