// The session-set-up messages a viewer sends: "connect", "auth", "answer", "ice" and "bye".
#include "HostModel.h"

#include "HostStoreKeys.h"
#include "account/AppCore.h"
#include "core/KestrowCrypto.h"
#include "core/Log.h"
#include "core/Utf8.h"

#include <QJsonArray>
#include <QPointer>
#include <QTextBoundaryFinder>

namespace kestrow {

using namespace hoststore;

namespace {

// Shared by the replies below, so the field names read from a message and those written into an
// answer can't drift apart.
const QString kT = QStringLiteral("t");
const QString kSid = QStringLiteral("sid");

// Text lengths count user-perceived characters, so a cut never splits one.
qsizetype characterCount(const QString& text, qsizetype stopAfter)
{
    // Counting stops one past the limit, which is enough to know that the text is too long without
    // walking through all of it. With stopAfter 64, a text of 10,000 characters returns 65.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (count <= stopAfter && finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString firstCharacters(const QString& text, qsizetype count)
{
    // The finder reports UTF-16 offsets, so the cut falls after a whole character even when that
    // character takes several units. When the text runs out before count is reached, it is
    // returned unchanged: "ab" with count 3 gives "ab".
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            return text;
        end = next;
    }
    return text.left(end);
}

// All or nothing: one entry that isn't a string empties the whole set. A missing value or one that
// isn't an array also gives an empty set, so the viewer then gets the plain session.
QSet<QString> capsOf(const QJsonValue& value)
{
    QSet<QString> caps;
    for (const QJsonValue& entry : value.toArray()) {
        if (!entry.isString())
            return {};
        caps.insert(entry.toString());
    }
    return caps;
}

QString base64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

} // namespace

void HostModel::handle(const QString& from, const QByteArray& pub, const QJsonObject& body)
{
    // Messages without a string "t" and a string "sid" are dropped without a reply, as are those
    // with an overlong sid.
    const QJsonValue type = body.value(kT), sidValue = body.value(kSid);
    if (!type.isString() || !sidValue.isString())
        return;
    const QString sid = sidValue.toString();
    if (characterCount(sid, maxSidLength) > maxSidLength)
        return;
    const QString t = type.toString();
    if (t == QLatin1String("connect")) {
        connectRequest(from, pub, sid, body);
    } else if (t == QLatin1String("auth")) {
        authRequest(from, pub, sid, body);
    } else if (t == QLatin1String("answer")) {
        const QJsonValue sdp = body.value(QStringLiteral("sdp"));
        // The local copy shares ownership, so the session outlives this call even if the model
        // drops it meanwhile.
        if (const auto current = session_; current && sessionMatches(from, sid) && sdp.isString())
            current->acceptAnswer(sdp.toString());
    } else if (t == QLatin1String("ice")) {
        if (const auto current = session_; current && sessionMatches(from, sid))
            current->addCandidate(body);
    } else if (t == QLatin1String("bye")) {
        // The sid may belong to the running session or to a request still waiting, so both are
        // tried.
        if (sessionMatches(from, sid))
            endSession(QStringLiteral("viewer left"));
        // Only the viewer that made the request may withdraw it.
        if (const auto found = pending_.find(sid);
            found != pending_.end() && found->second.viewerId == from && found->second.pub == pub)
            pending_.erase(found);
    }
}

// The sid alone isn't enough: a message that carries the right sid but comes from another sender
// is ignored.
bool HostModel::sessionMatches(const QString& from, const QString& sid) const
{
    return session_ && session_->sid() == sid && session_->viewerId() == from;
}

void HostModel::connectRequest(const QString& from, const QByteArray& pub, const QString& sid, const QJsonObject& body)
{
    if (!allowControl_) {
        send(from, QJsonObject{{kT, QStringLiteral("reject")}, {kSid, sid}, {QStringLiteral("reason"), QStringLiteral("not-accepting")}});
        return;
    }
    const std::int64_t now = Clock::current().monotonicMs();
    // Expired requests go before the count is checked, so abandoned ones don't use up the places.
    // When the list is still full, the new request gets no answer.
    std::erase_if(pending_, [now](const auto& entry) { return now - entry.second.at >= pendingLifetimeMs; });
    if (pending_.size() >= static_cast<std::size_t>(maxPending))
        return;

    const QJsonValue name = body.value(QStringLiteral("name"));
    // The values are positional and must follow the field order of Pending.
    Pending request{from,
                    pub,
                    firstCharacters(name.isString() ? name.toString() : QStringLiteral("A Mac"), maxNameLength),
                    crypto::random(24),
                    now,
                    capsOf(body.value(QStringLiteral("caps")))};
    // A repeated "connect" with the same sid replaces the entry and its nonce, so a proof computed
    // for the earlier challenge no longer matches.
    pending_[sid] = request;

    const bool paired = isPaired(from, pub);
    QJsonObject challenge{{kT, QStringLiteral("challenge")},
                          {kSid, sid},
                          {QStringLiteral("nonce"), base64(request.nonce)},
                          {QStringLiteral("paired"), paired},
                          {QStringLiteral("unattended"), false},
                          {QStringLiteral("name"), core_.deviceName()}};
    // The password way is offered when the viewer is paired, unattended access is on and a salt is
    // stored. If one of these is lacking, the challenge keeps "unattended" false and carries no
    // salt.
    if (paired && unattended_) {
        if (const auto salt = core_.env().secrets().get(kSalt)) {
            challenge[QStringLiteral("unattended")] = true;
            challenge[QStringLiteral("salt")] = base64(*salt);
        }
    }
    send(from, challenge);
}

void HostModel::authRequest(const QString& from, const QByteArray& pub, const QString& sid, const QJsonObject& body)
{
    const auto found = pending_.find(sid);
    // The "auth" must come from the same id and the same key as the "connect" that opened the
    // request.
    if (found == pending_.end() || found->second.viewerId != from || found->second.pub != pub)
        return;
    // A copy, so the request stays usable if its map entry is erased while it is being decided.
    const Pending request = found->second;
    const bool known = isPaired(from, pub);

    const QJsonValue proofValue = body.value(QStringLiteral("proof"));
    const auto proof = proofValue.isString() ? decodeBase64(proofValue.toString()) : std::nullopt;
    // Without a usable proof the local user decides, even for a paired viewer. Being paired then
    // changes just the name shown in the prompt.
    if (!proof) {
        askApproval(request, sid, known);
        return;
    }
    const auto key = known && unattended_ ? core_.env().secrets().get(kKey) : std::nullopt;
    if (!key) {
        // A viewer that is locked out hears "locked" here too, before it learns that unattended
        // access is off.
        reject(from, sid, lockedOut(from) ? QStringLiteral("locked") : QStringLiteral("unattended-off"));
        return;
    }
    // This comes before the proof is compared, so during a lockout even the right password is
    // refused.
    if (lockedOut(from)) {
        reject(from, sid, QStringLiteral("locked"));
        return;
    }
    // The nonce and both public keys go into the proof, so one made for another request or another
    // pair of devices doesn't match.
    const QByteArray expected = crypto::unattendedProof(*key, request.nonce, pub, core_.identity().pub());
    // The comparison takes the same time wherever the bytes differ, so timing doesn't show how
    // close a guess was.
    if (crypto::constantTimeEqual(expected, *proof)) {
        badPassword_.erase(from);
        accept(request, sid);
        return;
    }
    WrongProofs& record = badPassword_[from];
    record.n += 1;
    // Each wrong proof moves the time forward, so the lockout runs from the latest one and not
    // from the first.
    record.at = Clock::current().monotonicMs();
    // Joined, not formatted: a "%2" in the viewer's name must stay as it is.
    klog(QStringLiteral("host: wrong unattended password from ") + request.name + QStringLiteral(" (")
         + QString::number(record.n) + QStringLiteral(" of ") + QString::number(maxWrongProofs) + QLatin1Char(')'));
    reject(from, sid, QStringLiteral("bad-password"));
}

bool HostModel::lockedOut(const QString& viewerId)
{
    const auto found = badPassword_.find(viewerId);
    if (found == badPassword_.end())
        return false;
    // A record past lockoutMs is erased whatever its count, so a few old mistakes don't add up
    // with new ones. At exactly lockoutMs it still holds.
    if (Clock::current().monotonicMs() - found->second.at > lockoutMs) {
        badPassword_.erase(found);
        return false;
    }
    return found->second.n >= maxWrongProofs;
}

// ---- approval by the local user

void HostModel::askApproval(const Pending& request, const QString& sid, bool known)
{
    // One prompt at a time: prompting_ stays set until answerApproval clears it, and other viewers
    // hear "busy" meanwhile.
    if (prompting_) {
        reject(request.viewerId, sid, QStringLiteral("busy"));
        return;
    }
    prompting_ = true;
    const QString code = crypto::pairingCode(request.pub, core_.identity().pub(), request.nonce);
    send(request.viewerId, QJsonObject{{kT, QStringLiteral("waiting")}, {kSid, sid}});
    klog(QStringLiteral("host: approval prompt shown for ") + request.name + QStringLiteral(", code ") + code);

    // One answer for the prompt and the time-out: whichever comes first decides.
    auto answered = std::make_shared<bool>(false);
    // The prompt or the timer may outlive the model, and the pointer then turns null.
    QPointer<HostModel> self(this);
    // Copies of this callback share the one answered flag, so a click after the time-out, or a
    // second click, does nothing.
    const Answer answer = [self, answered, request, sid](bool allow) {
        if (*answered)
            return;
        *answered = true;
        if (self)
            self->answerApproval(request, sid, allow);
    };
    if (auto prompt = onApprovalNeeded)
        prompt(known ? request.name : request.name + QStringLiteral(" (new device)"), code, answer);
    // Refuses the request when nobody answers or no prompt handler is set, which also frees
    // prompting_ for the next viewer.
    Clock::current().schedule(approvalTimeout, [answer] { answer(false); });
}

void HostModel::answerApproval(const Pending& request, const QString& sid, bool allow)
{
    // Cleared before the look-up below; otherwise a withdrawn request would leave later viewers
    // with "busy".
    prompting_ = false;
    // Withdrawn by "bye" or refused meanwhile.
    if (pending_.find(sid) == pending_.end())
        return;
    if (allow) {
        pair(request);
        accept(request, sid);
    } else {
        reject(request.viewerId, sid, QStringLiteral("denied"));
    }
}

} // namespace kestrow
