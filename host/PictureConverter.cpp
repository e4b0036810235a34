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

VideoFrame PictureConverter::convert(const std::uint8_t* bgrx, int stride, int width, int height,
                                     const std::vector<Rows>* changed)
{
    if (!bgrx || width <= 0 || height <= 0 || output_.isEmpty())
        return {};
    const int outWidth = output_.width(), outHeight = output_.height();
    const bool scaling = width != outWidth || height != outHeight;
    // Scaled rows mix several source rows: everything is converted again.
    for (Slot& slot : pool_) {
        if (scaling || !changed) {
            slot.stale.markAll();
            continue;
        }
        for (const Rows& rows : *changed)
            slot.stale.mark(rows);
    }
    if (scaling) {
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
    Slot* slot = reusableSlot();
    if (!slot)
        return {};
    VideoFrame& frame = slot->frame;
    for (const RowBand& rows : slot->stale.pairBands()) {
        if (libyuv::ARGBToNV12(bgrx + std::ptrdiff_t(rows.top) * stride, stride,
                               frame.mutablePlane(0) + std::ptrdiff_t(rows.top) * frame.strides[0], frame.strides[0],
                               frame.mutablePlane(1) + std::ptrdiff_t(rows.top / 2) * frame.strides[1],
                               frame.strides[1], outWidth, rows.bottom - rows.top)
            != 0) {
            slot->stale.markAll();
            return {};
        }
    }
    slot->stale.clear();
    VideoFrame out = frame;
    out.timestampNs = 0;
    return out;
}

PictureConverter::Slot* PictureConverter::reusableSlot()
{
    // Fresh pages for every picture cost about as much as the conversion at 2560 × 1440. The
    // encoder, its queue and the picture kept for re-sending hold a few at a time.
    constexpr std::size_t poolSize = 6;
    for (Slot& slot : pool_) {
        if (slot.frame.storage.use_count() == 1) {
            // Whoever held it last was done reading before letting go.
            std::atomic_thread_fence(std::memory_order_acquire);
            return &slot;
        }
    }
    Slot fresh{VideoFrame::allocate(PixelFormat::NV12, output_.width(), output_.height()), StaleRows(output_.height())};
    if (!fresh.frame.isValid())
        return nullptr;
    if (pool_.size() < poolSize) {
        pool_.push_back(std::move(fresh));
        return &pool_.back();
    }
    spare_ = std::move(fresh);
    return &spare_;
}

} // namespace kestrow
