#pragma once
#include "core/VideoFrame.h"

#include <QByteArray>
#include <cstdint>

namespace kestrow::test {

// A flat I420 or NV12 picture of one luma value (neutral chroma): grey on the card.
VideoFrame flatFrame(PixelFormat format, int width, int height, std::uint8_t luma);
// The BGRA grey a luma value becomes (BT.601, limited range).
std::uint8_t greyOf(std::uint8_t luma);

// One BGRA pixel of a W-wide picture.
struct Bgra {
    std::uint8_t b, g, r, a;
};
Bgra pixelAt(const std::uint8_t* picture, int width, int x, int y);

} // namespace kestrow::test
