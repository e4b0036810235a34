#include "PictureConverter.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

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
    VideoFrame frame = VideoFrame::allocate(PixelFormat::NV12, outWidth, outHeight);
    if (!frame.isValid())
        return {};
    if (libyuv::ARGBToNV12(bgrx, stride, frame.mutablePlane(0), frame.strides[0], frame.mutablePlane(1),
                           frame.strides[1], outWidth, outHeight)
        != 0)
        return {};
    return frame;
}

} // namespace kestrow
