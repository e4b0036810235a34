#pragma once
#include <QSettings>
#include <optional>

namespace kestrow {

// How long a receiver may hold video pictures back, at most: "videoHoldMaxMs" from the given
// store (the standard store), 0 when missing or not an integer. A negative value means "leave the
// library's own default", given as nothing.
std::optional<int> playoutHoldBackMs(QSettings& store);

// Reads the standard store and logs "video: hold-back capped at N ms" when a cap applies. Once per
// process, before the first peer link; the same answer afterwards.
std::optional<int> processPlayoutHoldBackMs();

} // namespace kestrow
