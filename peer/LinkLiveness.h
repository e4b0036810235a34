#pragma once
#include "LinkState.h"

#include <cstdint>
#include <optional>

namespace kestrow {

// Decides what the link state is once ICE has connected, from whether anything still arrives
// from the other side: the ICE library keeps a path "connected" long after it went silent
// (every packet dropped, the other process killed). Silent for disconnectAfterMs: disconnected;
// for failAfterMs: failed; anything arriving again: connected.
class LivenessWatch {
public:
    // The state ICE itself reports; what to tell the owner, when that changed.
    std::optional<LinkState> iceState(LinkState state, std::int64_t nowMs);
    // One look, `received` telling whether anything arrived since the last one.
    std::optional<LinkState> check(std::int64_t nowMs, bool received);
    // A state the owner hears about whatever the watch thinks (the other side closed).
    std::optional<LinkState> force(LinkState state);

    LinkState reported() const { return reported_; }

    static constexpr std::int64_t disconnectAfterMs = 4000;
    // Later than the host's 20-second grace for a disconnected link, which must decide first.
    static constexpr std::int64_t failAfterMs = 30000;

private:
    std::optional<LinkState> report(LinkState state);

    LinkState ice_ = LinkState::connecting;
    LinkState reported_ = LinkState::connecting;
    std::int64_t lastHeardMs_ = 0;
    bool final_ = false;
};

} // namespace kestrow
