/*
 * Makes flat YUV pictures and works out the grey they should become, for checking a converted BGRA
 * picture pixel by pixel.
 */
#include "TestPictures.h"

#include <cmath>
#include <cstring>
#include <algorithm>

namespace kestrow::test {

VideoFrame flatFrame(PixelFormat format, int width, int height, std::uint8_t luma)
{
    VideoFrame frame = VideoFrame::allocate(format, width, height);
    const std::size_t lumaBytes = std::size_t(width) * height;
    std::memset(frame.mutablePlane(0), luma, lumaBytes);
    // One fill from plane 1 covers both NV12's single chroma plane and I420's two, which relies on
    // the planes lying back to back.
    std::memset(frame.mutablePlane(1), 128, VideoFrame::packedSize(format, width, height) - lumaBytes);
    return frame;
}

std::uint8_t greyOf(std::uint8_t luma)
{
    // Luma 16 is black and 235 white: 126 gives 110 * 255 / 219 = 128.08, so 128. Values outside
    // that range are clamped.
    return std::uint8_t(std::clamp(std::lround((luma - 16) * 255.0 / 219.0), 0L, 255L));
}

Bgra pixelAt(const std::uint8_t* picture, int width, int x, int y)
{
    const std::uint8_t* p = picture + (std::size_t(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

} // namespace kestrow::test
