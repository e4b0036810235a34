#pragma once
#include <QString>
#include <QStringList>
#include <optional>

namespace kestrow {

// One STUN or TURN server for the peer link, as the signaling server hands it out.
struct IceServerInfo {
    QStringList urls;
    std::optional<QString> username;
    std::optional<QString> credential;

    bool operator==(const IceServerInfo&) const = default;
};

} // namespace kestrow
