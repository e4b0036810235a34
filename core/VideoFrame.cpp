/*
 * Computes the size of 4:2:0 pictures and allocates them as one block, with plane pointers into it
 * and shared ownership of the whole.
 */
#include "VideoFrame.h"

#include <cstdlib>

namespace kestrow {

std::size_t VideoFrame::packedSize(PixelFormat, int width, int height)
{
    const std::size_t luma = std::size_t(width) * std::size_t(height);
    // Halves are rounded up so that odd edges keep their colour: 5x3 has 15 luma bytes and two
    // chroma planes of 3x2, 27 in all.
    const std::size_t chroma = std::size_t((width + 1) / 2) * std::size_t((height + 1) / 2);
    return luma + 2 * chroma; // the same for NV12 and I420
}

// A size that is not positive or a failed allocation gives a default frame, for which isValid is
// false.
VideoFrame VideoFrame::allocate(PixelFormat format, int width, int height)
{
    VideoFrame frame;
    if (width <= 0 || height <= 0)
        return frame;
    // aligned_alloc wants a multiple of the alignment, so the size is rounded up below: 27 becomes
    // 64.
    const std::size_t size = packedSize(format, width, height);
    // 64-byte alignment suits the SIMD converters.
    auto* data = static_cast<std::uint8_t*>(std::aligned_alloc(64, (size + 63) / 64 * 64));
    if (!data)
        return frame;
    frame.storage = std::shared_ptr<const void>(data, [](const void* p) { std::free(const_cast<void*>(p)); });
    frame.format = format;
    frame.width = width;
    frame.height = height;
    const int chromaWidth = (width + 1) / 2;
    const std::size_t luma = std::size_t(width) * std::size_t(height);
    frame.planes[0] = data;
    frame.strides[0] = width;
    if (format == PixelFormat::NV12) {
        frame.planes[1] = data + luma;
        // Each chroma sample is a U,V pair, so at width 5 this stride is 6, wider than the luma
        // stride.
        frame.strides[1] = chromaWidth * 2;
    } else {
        const std::size_t chroma = std::size_t(chromaWidth) * std::size_t((height + 1) / 2);
        frame.planes[1] = data + luma;
        frame.planes[2] = data + luma + chroma;
        frame.strides[1] = frame.strides[2] = chromaWidth;
    }
    return frame;
}

} // namespace kestrow
