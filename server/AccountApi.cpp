/*
 * Answers two signed JSON calls, one that ties a device to a user's account and one that undoes
 * it. Both check shape, time and signature, in that order, before touching the store. enroll()
 * then looks up the user, hands the slow password work to the hashing_ queue and comes back
 * through loop_ to finish(), which decides and saves; the queued part leaves the store alone.
 * unenroll() needs no password and answers at once. The hub is told after the store has been dealt
 * with.
 */
#include "AccountApi.h"

#include "Admission.h"
#include "PasswordHash.h"

#include "core/Clock.h"
#include "core/DeviceIdentity.h"
#include "core/Log.h"
#include "core/ProtocolLabels.h"
#include "core/Utf8.h"

#include <QJsonDocument>

#include <cmath>
#include <optional>

namespace kestrow::server {
namespace {

ApiReply badRequest() { return apiError(400, QStringLiteral("bad-request"), QStringLiteral("The request was not understood.")); }

ApiReply staleRequest()
{
    return apiError(400, QStringLiteral("stale-request"),
                    QStringLiteral("The time on this computer is wrong. Set the correct time and try again."));
}

ApiReply badSignature()
{
    return apiError(400, QStringLiteral("bad-signature"), QStringLiteral("The request's signature is not valid."));
}

ApiReply wrongPassword()
{
    return apiError(403, QStringLiteral("wrong-password"), QStringLiteral("The email or password is not correct."));
}

// The fields both calls share: the device key, the time and the signature.
struct Signed {
    QByteArray pub;
    qint64 ts = 0;
    QByteArray sig;
};

std::optional<QJsonObject> parseObject(const QByteArray& body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}

std::optional<Signed> parseSigned(const QJsonObject& o)
{
    const QJsonValue pubValue = o.value(QStringLiteral("pub"));
    const QJsonValue tsValue = o.value(QStringLiteral("ts"));
    const QJsonValue sigValue = o.value(QStringLiteral("sig"));
    if (!pubValue.isString() || !tsValue.isDouble() || !sigValue.isString())
        return std::nullopt;
    // Up to 1e15 a double holds whole numbers exactly, so the cast below gives the number that was
    // signed; 12.5 is refused.
    const double ts = tsValue.toDouble();
    const auto pub = decodeBase64(pubValue.toString());
    const auto sig = decodeBase64(sigValue.toString());
    // "ts" is whole seconds, signed in decimal.
    if (!pub || pub->size() != 32 || !sig || ts != std::floor(ts) || std::fabs(ts) > 1e15)
        return std::nullopt;
    return Signed{*pub, qint64(ts), *sig};
}

bool withinWindow(qint64 ts)
{
    // A clock ahead counts like one behind, and a difference of exactly the window still passes.
    return std::fabs(Clock::current().wallSeconds() - double(ts)) <= AccountApi::timeWindowSeconds;
}

QString normalisedEmail(const QString& email) { return email.trimmed().toLower(); }

} // namespace

ApiReply apiError(int status, const QString& code, const QString& text)
{
    return ApiReply{status, QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("error"), text}}};
}

// What one enrolment carries from enroll() to finish(), copied so that it outlives the request
// body. userId stays empty for an unknown e-mail.
struct AccountApi::Enrollment {
    QString email;
    QString password;
    std::optional<QString> newPassword;
    QString name;
    Signed request;
    std::optional<qint64> userId;
};

AccountApi::AccountApi(NetworkLoop& loop, Store& store, SignalingHub& hub)
    : loop_(loop), store_(store), hub_(hub), hashing_(std::make_unique<SerialQueue>("kestrow.server.passwords"))
{
}

AccountApi::~AccountApi() = default;

// Each path calls done once: before enroll() returns for a request refused here, otherwise later
// from loop_.
void AccountApi::enroll(const QByteArray& body, std::function<void(const ApiReply&)> done)
{
    const auto object = parseObject(body);
    const auto request = object ? parseSigned(*object) : std::nullopt;
    const QJsonValue email = object ? object->value(QStringLiteral("email")) : QJsonValue();
    const QJsonValue password = object ? object->value(QStringLiteral("password")) : QJsonValue();
    const QJsonValue name = object ? object->value(QStringLiteral("name")) : QJsonValue();
    const QJsonValue newPassword = object ? object->value(QStringLiteral("newPassword")) : QJsonValue();
    // newPassword may be left out, but a JSON null is not the same as absent and is refused.
    if (!request || !email.isString() || !password.isString() || !name.isString()
        || !(newPassword.isUndefined() || newPassword.isString())) {
        done(badRequest());
        return;
    }
    if (!withinWindow(request->ts)) {
        done(staleRequest());
        return;
    }
    // Signed over the e-mail exactly as sent (the device normalises it before signing).
    const QByteArray signedBytes = QByteArray(labels::enroll.data(), qsizetype(labels::enroll.size()))
        + email.toString().toUtf8() + '|' + QByteArray::number(request->ts);
    // Proves that the sender holds the private key of pub. The time is part of the signed bytes,
    // so an old request cannot be given a new one.
    if (!DeviceIdentity::verify(request->pub, signedBytes, request->sig)) {
        done(badSignature());
        return;
    }
    if (newPassword.isString() && !password::longEnough(newPassword.toString())) {
        done(apiError(400, QStringLiteral("weak-password"),
                      QStringLiteral("The new password must have at least %1 characters.").arg(password::minimumLength)));
        return;
    }
    // Password work is slow, so the number of waiting checks is capped; past the cap a request is
    // turned away before it costs any hashing.
    if (pending_ >= maxPendingChecks) {
        done(apiError(503, QStringLiteral("busy"), QStringLiteral("The server is busy. Try again in a minute.")));
        return;
    }

    Enrollment e{normalisedEmail(email.toString()), password.toString(), std::nullopt,
                 boundedDeviceName(name.toString()), *request, std::nullopt};
    if (newPassword.isString())
        e.newPassword = newPassword.toString();
    const auto user = store_.userByEmail(e.email);
    const QString storedHash = user ? user->passwordHash : QString();
    if (user)
        e.userId = user->id;

    ++pending_;
    hashing_->submit([this, e = std::move(e), storedHash, done = std::move(done)] {
        // An unknown e-mail costs as much as a known one, so timing tells nothing about accounts.
        static const QString noSuchUser = password::hash(QStringLiteral("no such user"));
        // verify stays on the left of the &&: with the operands swapped, an unknown e-mail would
        // skip it. The right side keeps the password behind noSuchUser from ever passing.
        const bool ok = password::verify(e.password, storedHash.isEmpty() ? noSuchUser : storedHash)
            && !storedHash.isEmpty();
        // Hashed only after a correct password; otherwise newHash stays empty, and finish()
        // returns before using it.
        const QString newHash = ok && e.newPassword ? password::hash(*e.newPassword) : QString();
        loop_.post([this, e, ok, newHash, done] {
            --pending_;
            finish(e, ok, newHash, done);
        });
    });
}

void AccountApi::finish(const Enrollment& e, bool passwordOk, const QString& newHash,
                        const std::function<void(const ApiReply&)>& done)
{
    // Read again, because the user or account may have gone or changed while the password was
    // being checked.
    const auto user = e.userId ? store_.user(*e.userId) : std::nullopt;
    const auto account = user ? store_.account(user->accountId) : std::nullopt;
    // A wrong password, an unknown e-mail and a vanished account get the same answer, so it does
    // not tell which e-mails exist.
    if (!passwordOk || !user || !account) {
        done(wrongPassword());
        return;
    }
    // Asked after the password, so only someone who knows it learns that the account is paused.
    if (account->suspended) {
        done(apiError(403, QStringLiteral("account-suspended"),
                      QStringLiteral("This account is paused. Contact your administrator.")));
        return;
    }
    if (user->mustChange && (!e.newPassword || *e.newPassword == e.password)) {
        done(apiError(403, QStringLiteral("must-change"),
                      e.newPassword ? QStringLiteral("Choose a new password that differs from the one you were given.")
                                    : QStringLiteral("Choose a new password to finish signing in.")));
        return;
    }
    // Saved ahead of the device: should saving the device fail, the new password already holds and
    // the next try has to use it.
    if (e.newPassword && !store_.setPassword(user->id, newHash, false)) {
        done(apiError(500, QStringLiteral("server-error"), QStringLiteral("The server could not save the new password.")));
        return;
    }

    const QString deviceId = DeviceIdentity::id(e.request.pub);
    // The id comes from the public key, so a computer enrolling again gets its old record. Fields
    // not set below keep their values, while user, account and name are replaced.
    DeviceRecord device = store_.device(deviceId).value_or(DeviceRecord{});
    device.id = deviceId;
    device.pub = e.request.pub;
    device.accountId = account->id;
    device.name = e.name;
    device.userId = user->id;
    // The device now belongs to a user, so a link to an access key is dropped.
    device.accessKeyId.reset();
    device.signedOut = false;
    if (!store_.saveDevice(device)) {
        done(apiError(500, QStringLiteral("server-error"), QStringLiteral("The server could not enrol this computer.")));
        return;
    }
    klog(QStringLiteral("server: device %1 enrolled in %2").arg(deviceId, account->name));
    hub_.recheck(deviceId);
    done(ApiReply{200, QJsonObject{{QStringLiteral("email"), user->email}, {QStringLiteral("account"), account->name}}});
}

ApiReply AccountApi::unenroll(const QByteArray& body)
{
    const auto object = parseObject(body);
    const auto request = object ? parseSigned(*object) : std::nullopt;
    if (!request)
        return badRequest();
    if (!withinWindow(request->ts))
        return staleRequest();
    const QByteArray signedBytes =
        QByteArray(labels::unenroll.data(), qsizetype(labels::unenroll.size())) + QByteArray::number(request->ts);
    if (!DeviceIdentity::verify(request->pub, signedBytes, request->sig))
        return badSignature();

    const QString deviceId = DeviceIdentity::id(request->pub);
    // A device that is unknown or has no user is left as it is and still gets 200, so the call can
    // be repeated.
    if (auto device = store_.device(deviceId); device && device->userId) {
        device->userId.reset();
        store_.saveDevice(*device);
        klog(QStringLiteral("server: device %1 unenrolled").arg(deviceId));
    }
    hub_.refuseDevice(deviceId, refusal::notSignedIn);
    return ApiReply{200, QJsonObject{}};
}

} // namespace kestrow::server
