#pragma once
#include "core/VideoFrame.h"

#include <cstdint>
#include <vector>

namespace kestrow {

// The card's video packet: 'V', the picture's length (32-bit little-endian), then a W × H BGRA
// picture. Each received frame is fitted inside it, centred and keeping its aspect ratio, on
// opaque black. The buffer is allocated once per size and reused.
class CardPicture {
public:
    // False when the frame cannot be drawn (empty, or a size of 0).
    bool render(const VideoFrame& frame, int width, int height);
    const std::uint8_t* data() const { return packet_.data(); }
    std::size_t size() const { return packet_.size(); }

    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };
    // Where a picture of `w` × `h` lands inside `width` × `height`.
    static Rect fit(int w, int h, int width, int height);

private:
    std::vector<std::uint8_t> packet_;
    Rect drawn_;
    std::vector<std::uint8_t> scaled_; // a scaled copy of the picture in its own format
};

} // namespace kestrow
