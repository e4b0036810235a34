/*
 * Converts a release key between a PEM file and the 32 raw bytes that DeviceIdentity works with,
 * leaving the PEM form to OpenSSL. Reading goes from the file through a memory BIO and an EVP_PKEY
 * to raw bytes; making a key goes the opposite way and ends in a file. Both functions report
 * failure by filling `error` and returning nothing, so `error` must point to a string.
 */
#include "ReleaseKey.h"

#include "core/OpenSslHandles.h"

#include <QFile>
#include <QSaveFile>
#include <openssl/bio.h>
#include <openssl/pem.h>

namespace kestrow::release {
namespace {

struct BioDeleter { void operator()(BIO* b) const { BIO_free(b); } };
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

} // namespace

std::optional<DeviceIdentity> readKey(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the release key %1").arg(path);
        return std::nullopt;
    }
    const QByteArray pem = file.readAll();
    BioPtr bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    ssl::PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    QByteArray raw(32, '\0');
    size_t length = 32;
    // `length` goes in as the buffer's capacity and comes back as the number of bytes written. An
    // RSA key, for example, parses as PEM but has no raw form and fails the call.
    if (!key || EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1
        || length != 32) {
        *error = QStringLiteral("%1 is not an Ed25519 private key").arg(path);
        return std::nullopt;
    }
    return DeviceIdentity::fromPrivateKey(raw);
}

std::optional<DeviceIdentity> makeKey(const QString& path, QString* error)
{
    const DeviceIdentity identity = DeviceIdentity::generate();
    const QByteArray raw = identity.privateKey();
    ssl::PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                  reinterpret_cast<const unsigned char*>(raw.constData()), 32));
    BioPtr bio(BIO_new(BIO_s_mem()));
    char* data = nullptr;
    // BIO_get_mem_data lends a pointer into the BIO's own buffer, so `bio` must live until the
    // write below is done. When an earlier step failed, `size` is 0 and ends in the same error as
    // a failed write.
    const long size = key && bio && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1
        ? BIO_get_mem_data(bio.get(), &data)
        : 0;
    QSaveFile file(path);
    // The permissions are narrowed on QSaveFile's temporary file before a key byte is written.
    // Only commit() puts it at `path`, so a failure leaves an earlier file there as it was.
    if (size <= 0 || !file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(data, size) != size
        || !file.commit()) {
        *error = QStringLiteral("cannot write the release key %1").arg(path);
        return std::nullopt;
    }
    return identity;
}

} // namespace kestrow::release
