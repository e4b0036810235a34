#pragma once
#include "HostSessionLink.h"

namespace kestrow {

// The program's session factory: the peer link with the signaling client's current ICE servers,
// the main display plus, when the viewer asked for "displays", the first two further displays
// that mirror none, the "audio" channel and the sound when it asked for "audio", the injector
// and the sound sender. Nothing when the peer link cannot be created.
std::shared_ptr<HostSessionLink> createHostSession(HostModel& model, const Pending& request, const QString& sid);

} // namespace kestrow
