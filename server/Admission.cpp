/*
 * Decides whether a device may register and whether one admitted earlier may stay. An enrolled
 * device passes on its stored record alone; any other must prove an access key, which is searched
 * for among key texts cached in memory, while the store has the last word on whether the key is
 * still active. Admitting writes the device record, and rechecking only reads. The cached keys and
 * the single HMAC context are shared by all calls without a lock, so calls must not overlap.
 */
#include "Admission.h"

#include "AccessKeys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <QHash>

#include <algorithm>

namespace kestrow::server {

// Lengths are in UTF-16 units. If a surrogate pair occupies positions 127 and 128, the cut falls
// inside it, so 127 units are kept instead of 128.
QString boundedDeviceName(const QString& name)
{
    if (name.size() <= maxDeviceNameLength)
        return name;
    qsizetype length = maxDeviceNameLength;
    if (name.at(length - 1).isHighSurrogate()) // never half a character
        --length;
    return name.left(length);
}

// The context is built from mac_, which therefore has to be declared before it. If either cannot
// be made, the context stays null and matchingKey() turns down every proof, while enrolled devices
// are still admitted.
Admissions::Admissions(Store& store, QByteArray accessKeySecret)
    : store_(store), secret_(std::move(accessKeySecret)), mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)),
      macContext_(mac_ ? EVP_MAC_CTX_new(mac_.get()) : nullptr)
{
}

// Enrollment is tried first, and an access proof sent by an enrolled device is ignored. The
// returned accessKeyId tells the two ways in apart and is what recheck() expects later.
Admission Admissions::admit(const Registration& r, double now)
{
    std::optional<DeviceRecord> known = store_.device(r.deviceId);

    if (known && known->userId && !known->signedOut) {
        const auto account = store_.account(known->accountId);
        if (!account)
            return refuse(refusal::notSignedIn);
        if (account->suspended)
            return refuse(refusal::accountSuspended);
        known->name = r.name;
        known->lastSeen = now;
        store_.saveDevice(*known);
        return Admission{{}, *account, std::nullopt};
    }

    if (!r.access)
        return refuse(refusal::notSignedIn);
    const auto key = matchingKey(r, known ? known->accessKeyId : std::nullopt);
    if (!key)
        return refuse(refusal::badAccessKey);
    const auto account = store_.account(key->accountId);
    if (!account)
        return refuse(refusal::badAccessKey);
    if (account->suspended)
        return refuse(refusal::accountSuspended);
    // A signed-out device cannot return with a key of the same account. Signed out of account 4,
    // it is refused with a key of 4 but may join account 7 with a key of 7, which clears the mark
    // below.
    if (known && known->signedOut && known->accountId == account->id)
        return refuse(refusal::notSignedIn);

    DeviceRecord device = known.value_or(DeviceRecord{});
    if (device.accountId != account->id)
        device.signedOut = false;
    device.id = r.deviceId;
    device.pub = r.pub;
    device.accountId = account->id;
    device.name = r.name;
    // A device that comes in by key has no user. A leftover user id would make recheck() skip the
    // key, so revoking the key would no longer put the device out.
    device.userId.reset();
    device.accessKeyId = key->id;
    device.lastSeen = now;
    store_.saveDevice(device);
    return Admission{{}, *account, key->id};
}

// The key id is the one admit() returned for this registration. A device with a user needs no key,
// even if it first came in with one, and the result then carries no key id.
Admission Admissions::recheck(const QString& deviceId, std::optional<qint64> accessKeyId)
{
    const auto device = store_.device(deviceId);
    if (!device || device->signedOut)
        return refuse(refusal::notSignedIn);
    if (!device->userId) {
        if (!accessKeyId)
            return refuse(refusal::notSignedIn);
        const auto key = store_.accessKey(*accessKeyId);
        if (!key || key->revoked)
            return refuse(refusal::badAccessKey);
        // The device record has moved to another account since, so this key no longer vouches for
        // it.
        if (key->accountId != device->accountId)
            return refuse(refusal::notSignedIn);
    }
    const auto account = store_.account(device->accountId);
    if (!account)
        return refuse(refusal::notSignedIn);
    if (account->suspended)
        return refuse(refusal::accountSuspended);
    return Admission{{}, *account, device->userId ? std::nullopt : accessKeyId};
}

// Rebuilds the list from the active keys, so revoked ones drop out. An empty text in the lookup
// means the key is new and has to be derived.
void Admissions::loadKeys()
{
    // Texts already derived are kept: only new keys cost a derivation.
    QHash<qint64, QByteArray> derived;
    for (KnownKey& key : keys_)
        derived.insert(key.record.id, std::move(key.text));
    keys_.clear();
    for (AccessKeyRecord& record : store_.activeAccessKeys()) {
        QByteArray text = derived.value(record.id);
        if (text.isEmpty())
            text = accesskeys::keyText(secret_, record.salt).toUtf8();
        keys_.push_back(KnownKey{std::move(record), std::move(text)});
    }
    keysLoaded_ = true;
}

// Computes HMAC-SHA256 of the message under each key text until one equals the proof. The proof
// must hold 32 bytes, since the comparison reads that many; matchingKey() ensures it by demanding
// 64 hex digits. Without a tryFirst the first pass matches nothing and the second covers all keys.
std::optional<qint64> Admissions::findKey(const QByteArray& proof, const QByteArray& message,
                                          std::optional<qint64> tryFirst)
{
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    // Initialising with the next key resets the context, so one context serves the whole search.
    // The comparison takes the same time wherever the bytes differ.
    auto matches = [&](const KnownKey& key) {
        unsigned char out[32];
        std::size_t length = 0;
        const auto* text = reinterpret_cast<const unsigned char*>(key.text.constData());
        return EVP_MAC_init(macContext_.get(), text, std::size_t(key.text.size()), params) == 1
            && EVP_MAC_update(macContext_.get(), reinterpret_cast<const unsigned char*>(message.constData()),
                              std::size_t(message.size())) == 1
            && EVP_MAC_final(macContext_.get(), out, &length, sizeof out) == 1 && length == sizeof out
            && CRYPTO_memcmp(out, proof.constData(), sizeof out) == 0;
    };
    // A returning device usually holds the key it joined with.
    for (const KnownKey& key : keys_) {
        if (key.record.id == tryFirst && matches(key))
            return key.record.id;
    }
    for (const KnownKey& key : keys_) {
        if (key.record.id != tryFirst && matches(key))
            return key.record.id;
    }
    return std::nullopt;
}

// The caller must have checked that r.access is set.
std::optional<AccessKeyRecord> Admissions::matchingKey(const Registration& r, std::optional<qint64> tryFirst)
{
    // The proof is 64 lower-case hex digits, exactly as the device computes it.
    const QString& given = *r.access;
    if (given.size() != 64 || !macContext_
        || !std::all_of(given.begin(), given.end(), [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }))
        return std::nullopt;
    const QByteArray proof = QByteArray::fromHex(given.toLatin1());
    const QByteArray message = accesskeys::proofMessage(r.nonce, r.pubText);
    // The first round uses the cached list, the second always reads it again. If key 12 was made
    // after the last read, round one finds nothing, loadKeys() brings it in and round two matches
    // it. A wrong proof therefore costs one reload and two full searches.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0 || !keysLoaded_)
            loadKeys();
        const std::optional<qint64> id = findKey(proof, message, tryFirst);
        if (!id)
            continue; // a key made since the last read may match
        // Revoked since the last read: the record says so, and the others are read again.
        if (auto record = store_.accessKey(*id); record && !record->revoked)
            return record;
    }
    return std::nullopt;
}

} // namespace kestrow::server
