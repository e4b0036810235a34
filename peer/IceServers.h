#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace kestrow {

// One ICE server as the application hands it to a peer link: the same fields as the signaling
// client's server list, which the application converts.
struct PeerIceServer {
    QStringList urls;
    std::optional<QString> username;
    std::optional<QString> credential;
};

// The servers in the URI forms webrtcbin takes: one STUN server ("stun://host:port") and any
// number of TURN servers ("turn(s)://user:credential@host:port?transport=…", user and credential
// percent-encoded, since time-limited user names contain ':').
struct IceServerUris {
    std::optional<QString> stun;
    QStringList turn;
};

// Unknown schemes, TURN entries without a user name or credential and further STUN servers (the
// library takes only one) are left out.
IceServerUris iceServerUris(const QList<PeerIceServer>& servers);

} // namespace kestrow
