#pragma once
#include "SecretStore.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

namespace kestrow {

// The device's lasting Ed25519 key. Its id is the hex of the first 8 bytes of SHA-256(pub).
class DeviceIdentity {
public:
    // The stored identity, or a new one stored in its place when there is none or it is not a
    // key. Nothing when the store cannot be asked or the new identity cannot be stored: then
    // nothing was created or replaced, and a later call may succeed.
    static std::optional<DeviceIdentity> load(const SecretStore& secrets);
    static DeviceIdentity generate();
    // Nothing when `raw` is not a 32-byte Ed25519 private key.
    static std::optional<DeviceIdentity> fromPrivateKey(const QByteArray& raw);

    const QByteArray& pub() const { return pub_; }
    const QString& id() const { return id_; }
    QByteArray privateKey() const;

    static QString id(const QByteArray& forPub);

    // The 64-byte signature, or empty when signing fails.
    QByteArray sign(const QByteArray& data) const;
    static bool verify(const QByteArray& pub, const QByteArray& data, const QByteArray& sig);

private:
    explicit DeviceIdentity(std::shared_ptr<EVP_PKEY> key);
    std::shared_ptr<EVP_PKEY> key_;
    QByteArray pub_;
    QString id_;
};

} // namespace kestrow
