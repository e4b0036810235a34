#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrow {

class HostModel;

// One request that has received a challenge and awaits the viewer's "auth".
struct Pending {
    QString viewerId;  // the envelope's verified sender
    QByteArray pub;    // its raw 32-byte public key
    QString name;      // as it asked to be shown, at most 64 characters
    QByteArray nonce;  // 24 fresh bytes; binds the pairing code and the proof to this request
    std::int64_t at = 0; // arrival, on the monotonic clock (ms)
    QSet<QString> caps;  // "displays" and "audio" change what the session shares
};

// What the host model needs of the one running session. The model routes the viewer's messages
// to it, tells it when the viewer's right to control changes, and ends it. The session holds the
// model (and itself) weakly in its callbacks: the model may drop it from inside any of them.
class HostSessionLink {
public:
    virtual ~HostSessionLink() = default;

    virtual QString sid() const = 0;
    virtual QString viewerId() const = 0;

    // Runs once, right after the model made the session current: power assertion, link
    // callbacks, capture start, and the offer once every capture has reported.
    virtual void begin() = 0;
    // Runs once, after the model has let go of the session: timers, held input, capture,
    // "bye" to the viewer, the peer link and the power assertion.
    virtual void end() = 0;

    // Whether the "control" data channel is open, so that control messages reach the viewer.
    virtual bool controlOpen() const = 0;
    // A fresh "info" control message (screen size, displays, whether the viewer can control).
    // The model calls it when the Accessibility answer changed; to re-read that answer itself,
    // the session asks platform::currentPermissions(), not the model's refreshPermissions().
    virtual void sendInfo() = 0;
    virtual void acceptAnswer(const QString& sdp) = 0;
    // The whole "ice" body; the peer link reads the candidate fields from it.
    virtual void addCandidate(const QJsonObject& body) = 0;
};

// Creates the session for an accepted request: the peer link with its tracks and channels, the
// capturers, the injector and the sound sender. Nothing when the peer link cannot be created.
using HostSessionFactory =
    std::function<std::shared_ptr<HostSessionLink>(HostModel& model, const Pending& request, const QString& sid)>;

} // namespace kestrow
