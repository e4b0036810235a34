#include "Admission.h"

#include "AccessKeys.h"

#include <algorithm>

namespace kestrow::server {

QString boundedDeviceName(const QString& name)
{
    if (name.size() <= maxDeviceNameLength)
        return name;
    qsizetype length = maxDeviceNameLength;
    if (name.at(length - 1).isHighSurrogate()) // never half a character
        --length;
    return name.left(length);
}

Admissions::Admissions(Store& store, QByteArray accessKeySecret)
    : store_(store), secret_(std::move(accessKeySecret))
{
}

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
    if (known && known->signedOut && known->accountId == account->id)
        return refuse(refusal::notSignedIn);

    DeviceRecord device = known.value_or(DeviceRecord{});
    if (device.accountId != account->id)
        device.signedOut = false;
    device.id = r.deviceId;
    device.pub = r.pub;
    device.accountId = account->id;
    device.name = r.name;
    device.userId.reset();
    device.accessKeyId = key->id;
    device.lastSeen = now;
    store_.saveDevice(device);
    return Admission{{}, *account, key->id};
}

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

std::optional<AccessKeyRecord> Admissions::matchingKey(const Registration& r, std::optional<qint64> tryFirst)
{
    std::vector<AccessKeyRecord> keys = store_.activeAccessKeys();
    // A returning device usually holds the key it joined with.
    std::stable_partition(keys.begin(), keys.end(), [&](const AccessKeyRecord& k) { return k.id == tryFirst; });
    for (const AccessKeyRecord& key : keys) {
        auto text = keyTexts_.constFind(key.salt);
        if (text == keyTexts_.constEnd())
            text = keyTexts_.insert(key.salt, accesskeys::keyText(secret_, key.salt));
        if (accesskeys::proofMatches(*text, r.nonce, r.pubText, *r.access))
            return key;
    }
    return std::nullopt;
}

} // namespace kestrow::server
