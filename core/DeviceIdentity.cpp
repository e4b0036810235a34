/*
 * Holds an Ed25519 key pair, keeps it in the secret store and signs and verifies with it. `load`
 * reads the stored private key or falls back to `generate`, and both build the object through
 * `fromPrivateKey`. The constructor derives the public key and then the id from the private key,
 * so the private key is all that needs storing.
 */
#include "DeviceIdentity.h"

#include "KestrowCrypto.h"
#include "Log.h"
#include "OpenSslHandles.h"

#include <openssl/evp.h>

namespace kestrow {
namespace {

const QString identityAccount = QStringLiteral("identity");

// Copies of a DeviceIdentity share one key object, released through the deleter when the last copy
// goes.
std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) { return {key, ssl::PkeyDeleter{}}; }

} // namespace

DeviceIdentity::DeviceIdentity(std::shared_ptr<EVP_PKEY> key)
    : key_(std::move(key))
{
    QByteArray raw(32, '\0');
    size_t length = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    pub_ = raw;
    id_ = id(pub_);
}

DeviceIdentity DeviceIdentity::generate()
{
    // The key is drawn from the same generator as crypto::random, which fails closed.
    const QByteArray seed = crypto::random(32);
    auto identity = fromPrivateKey(seed);
    // Any 32 bytes form a valid Ed25519 private key, so a failure here comes from OpenSSL itself
    // and not from the seed.
    if (!identity)
        std::abort();
    return *identity;
}

std::optional<DeviceIdentity> DeviceIdentity::fromPrivateKey(const QByteArray& raw)
{
    if (raw.size() != 32)
        return std::nullopt;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(raw.constData()), 32);
    if (!key)
        return std::nullopt;
    return DeviceIdentity(share(key));
}

std::optional<DeviceIdentity> DeviceIdentity::load(const SecretStore& secrets)
{
    const SecretLookup stored = secrets.lookup(identityAccount);
    // Kept apart from a missing entry: an identity may exist that can't be read now, and going on
    // would replace it.
    if (stored.status == SecretLookup::Status::unavailable)
        return std::nullopt;
    if (stored.status == SecretLookup::Status::found) {
        // Stored bytes that do not form a key fall through and are replaced below.
        if (auto identity = fromPrivateKey(stored.bytes))
            return identity;
    }
    // An identity that cannot be kept would be a new device at every start.
    DeviceIdentity fresh = generate();
    if (!secrets.set(identityAccount, fresh.privateKey())) {
        klog(QStringLiteral("identity: a new device identity could not be stored"));
        return std::nullopt;
    }
    return fresh;
}

QByteArray DeviceIdentity::privateKey() const
{
    QByteArray raw(32, '\0');
    size_t length = 32;
    EVP_PKEY_get_raw_private_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    return raw;
}

// Eight bytes give an id of 16 hex digits.
QString DeviceIdentity::id(const QByteArray& forPub) { return crypto::hex(crypto::sha256(forPub).left(8)); }

QByteArray DeviceIdentity::sign(const QByteArray& data) const
{
    ssl::MdContextPtr ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; it also needs the whole
    // message in one call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1)
        return {};
    QByteArray sig(64, '\0');
    size_t length = 64;
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<size_t>(data.size())) != 1 || length != 64)
        return {};
    return sig;
}

bool DeviceIdentity::verify(const QByteArray& pub, const QByteArray& data, const QByteArray& sig)
{
    // The calls below read exactly 32 and 64 bytes, so shorter input must be turned away first.
    if (pub.size() != 32 || sig.size() != 64)
        return false;
    ssl::PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(pub.constData()), 32));
    ssl::MdContextPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors, so
    // only 1 counts as valid.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.constData()), 64,
                            reinterpret_cast<const unsigned char*>(data.constData()),
                            static_cast<size_t>(data.size())) == 1;
}

} // namespace kestrow
