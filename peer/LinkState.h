/*
 * Names link states as lower-case words through a switch without a default, so a compiler can warn
 * when a new state has no word.
 */
#pragma once
#include <QString>

namespace kestrow {

// The link state reported to a peer link's owner.
enum class LinkState { connecting, connected, disconnected, failed, closed };

inline QString linkStateName(LinkState state)
{
    switch (state) {
    case LinkState::connecting: return QStringLiteral("connecting");
    case LinkState::connected: return QStringLiteral("connected");
    case LinkState::disconnected: return QStringLiteral("disconnected");
    case LinkState::failed: return QStringLiteral("failed");
    case LinkState::closed: return QStringLiteral("closed");
    }
    // Reached only by a value outside the enum.
    return QStringLiteral("connecting");
}

} // namespace kestrow
