#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrow {

// 8-bit 4:2:0 pictures. NV12 is what capture produces (luma plane, then interleaved U,V); I420 is
// what decoders hand out (three planes).
enum class PixelFormat { NV12, I420 };

// One picture with shared, immutable storage: copying a frame never copies pixels, so the same
// picture can go to the encoder, be kept for re-sending and reach several renderers at once.
struct VideoFrame {
    PixelFormat format = PixelFormat::NV12;
    int width = 0;
    int height = 0;
    const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    std::int64_t timestampNs = 0;       // monotonic, nanoseconds
    std::shared_ptr<const void> storage; // keeps the planes alive

    bool isValid() const { return width > 0 && height > 0 && planes[0]; }
    int planeCount() const { return format == PixelFormat::NV12 ? 2 : 3; }

    // A new picture with tightly packed planes in one allocation (contiguous, in plane order).
    static VideoFrame allocate(PixelFormat format, int width, int height);
    // Writable access, for the one who just allocated the frame and has not shared it yet.
    std::uint8_t* mutablePlane(int index) const { return const_cast<std::uint8_t*>(planes[index]); }
    // Bytes of a tightly packed picture of this format and size.
    static std::size_t packedSize(PixelFormat format, int width, int height);
};

// Where a video source's pictures go (the peer link's track source, a test, a benchmark).
// pushFrame may be called from any thread.
class VideoFrameSink {
public:
    virtual ~VideoFrameSink() = default;
    virtual void pushFrame(const VideoFrame& frame) = 0;
};

} // namespace kestrow
