#include "PictureConverter.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>

namespace kestrow {

QSize captureSize(int pixelWidth, int pixelHeight, int maxLongSide)
{
    if (pixelWidth <= 0 || pixelHeight <= 0 || maxLongSide <= 0)
        return {};
    const std::int64_t longSide = std::max(pixelWidth, pixelHeight);
    std::int64_t width = pixelWidth, height = pixelHeight;
    if (longSide > maxLongSide) {
        // Whole-number arithmetic: the long side lands exactly on maxLongSide.
        width = std::int64_t(pixelWidth) * maxLongSide / longSide;
        height = std::int64_t(pixelHeight) * maxLongSide / longSide;
    }
    return QSize(int(width & ~std::int64_t(1)), int(height & ~std::int64_t(1)));
}

PictureConverter::PictureConverter(QSize output)
    : output_(output)
{
}

VideoFrame PictureConverter::convert(const std::uint8_t* bgrx, int stride, int width, int height)
{
    if (!bgrx || width <= 0 || height <= 0 || output_.isEmpty())
        return {};
    const int outWidth = output_.width(), outHeight = output_.height();
    if (width != outWidth || height != outHeight) {
        // libyuv's "ARGB" is B, G, R, A in memory: the X server's 32-bit pixels.
        const int scaledStride = outWidth * 4;
        scaled_.resize(std::size_t(scaledStride) * std::size_t(outHeight));
        if (libyuv::ARGBScale(bgrx, stride, width, height, scaled_.data(), scaledStride, outWidth,
                              outHeight, libyuv::kFilterBox)
            != 0)
            return {};
        bgrx = scaled_.data();
        stride = scaledStride;
    }
    VideoFrame frame = reusableFrame();
    if (!frame.isValid())
        return {};
    if (libyuv::ARGBToNV12(bgrx, stride, frame.mutablePlane(0), frame.strides[0], frame.mutablePlane(1),
                           frame.strides[1], outWidth, outHeight)
        != 0)
        return {};
    return frame;
}

VideoFrame PictureConverter::reusableFrame()
{
    // Fresh pages for every picture cost about as much as the conversion at 2560 × 1440. The
    // encoder, its queue and the picture kept for re-sending hold a few at a time.
    constexpr std::size_t poolSize = 6;
    for (const VideoFrame& frame : pool_) {
        if (frame.storage.use_count() == 1) {
            // Whoever held it last was done reading before letting go.
            std::atomic_thread_fence(std::memory_order_acquire);
            VideoFrame reused = frame;
            reused.timestampNs = 0;
            return reused;
        }
    }
    VideoFrame frame = VideoFrame::allocate(PixelFormat::NV12, output_.width(), output_.height());
    if (frame.isValid() && pool_.size() < poolSize)
        pool_.push_back(frame);
    return frame;
}

} // namespace kestrow
