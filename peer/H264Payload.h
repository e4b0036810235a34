#pragma once
#include <cstddef>
#include <cstdint>

namespace kestrow {

// Calls `visit` with the type of each H.264 NAL unit an RTP payload carries: a single unit, each
// unit of a STAP-A, or the unit an FU-A fragment begins (none for its later fragments). Stops at a
// unit cut short, or when `visit` returns false.
template <typename Visit> void forEachNalUnitType(const std::uint8_t* payload, std::size_t size, Visit visit)
{
    constexpr int stapA = 24, fuA = 28;
    if (size < 1)
        return;
    const int type = payload[0] & 0x1f;
    if (type == fuA) {
        if (size >= 2 && (payload[1] & 0x80))
            visit(payload[1] & 0x1f);
        return;
    }
    if (type != stapA) {
        visit(type);
        return;
    }
    for (std::size_t at = 1; at + 2 < size;) {
        const std::size_t length = std::size_t(payload[at]) << 8 | payload[at + 1];
        if (length == 0 || at + 2 + length > size || !visit(payload[at + 2] & 0x1f))
            return;
        at += 2 + length;
    }
}

} // namespace kestrow
