#pragma once
#include <QSettings>
#include <optional>

namespace kestrow {

// How long a receiver may hold video pictures back, at most: "videoHoldMaxMs" from the given
// store (the standard store), 0 when missing or not an integer. A negative value means "leave the
// library's own default", given as nothing.
std::optional<int> playoutHoldBackMs(QSettings& store);

// How long the receiver's jitter buffer waits for a missing packet, for a hold-back cap. Pictures
// are shown as soon as they are decoded, so this costs nothing while nothing is missing; it bounds
// the wait for a retransmission. A cap of 0 asks for as little as the network allows: long enough
// for several requests over a short path (a key frame's burst can lose a packet and its first
// retransmissions together), and for one or two over a path of up to about 60 ms round trip.
// Waiting less would declare packets lost that are merely late, and each such loss costs a key
// frame.
int receiverLatencyMs(int holdBackMs);

// Reads the standard store and logs "video: hold-back capped at N ms" when a cap applies. Once per
// process, before the first peer link; the same answer afterwards.
std::optional<int> processPlayoutHoldBackMs();

} // namespace kestrow
