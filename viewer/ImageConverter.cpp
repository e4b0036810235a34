#include "ImageConverter.h"

#include <libyuv.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

namespace kestrow {

namespace {

// Bands closer than this are painted as one; past maxBands everything between is painted too.
constexpr int mergeGap = 8;
constexpr std::size_t maxBands = 16;

// A picture of `source` fitted into `target`, in whole even pixels, never enlarged.
QSize fittedPictureSize(QSize source, QSize target)
{
    if (target.width() <= 0 || target.height() <= 0)
        return source;
    const double f = std::min({double(target.width()) / source.width(), double(target.height()) / source.height(), 1.0});
    return QSize(std::max(2, int(source.width() * f) & ~1), std::max(2, int(source.height() * f) & ~1));
}

bool sameRow(const VideoFrame& a, const VideoFrame& b, int plane, int row, int bytes)
{
    return std::memcmp(a.planes[plane] + std::ptrdiff_t(row) * a.strides[plane],
                       b.planes[plane] + std::ptrdiff_t(row) * b.strides[plane], std::size_t(bytes))
           == 0;
}

// The rows of `now` that differ from `before`, in whole row pairs (a pair shares its colour row);
// nothing when the two cannot be compared.
std::optional<std::vector<RowBand>> changedRows(const VideoFrame& before, const VideoFrame& now)
{
    if (!before.isValid() || before.format != now.format || before.width != now.width || before.height != now.height
        || before.planes[0] == now.planes[0]) // written over in place: nothing left to compare against
        return std::nullopt;
    const int w = now.width, h = now.height, cw = (w + 1) / 2;
    const auto pairSame = [&](int top) {
        for (int row = top; row < std::min(top + 2, h); ++row)
            if (!sameRow(before, now, 0, row, w))
                return false;
        if (now.format == PixelFormat::NV12)
            return sameRow(before, now, 1, top / 2, 2 * cw);
        return sameRow(before, now, 1, top / 2, cw) && sameRow(before, now, 2, top / 2, cw);
    };
    std::vector<RowBand> bands;
    for (int top = 0; top < h; top += 2) {
        if (pairSame(top))
            continue;
        const int bottom = std::min(top + 2, h);
        if (!bands.empty() && top - bands.back().bottom < mergeGap)
            bands.back().bottom = bottom;
        else
            bands.push_back({top, bottom});
    }
    if (bands.size() > maxBands)
        bands = {{bands.front().top, bands.back().bottom}};
    return bands;
}

int rowsIn(const std::vector<RowBand>& bands)
{
    int rows = 0;
    for (const RowBand& band : bands)
        rows += band.bottom - band.top;
    return rows;
}

bool convertRows(const VideoFrame& frame, QImage& image, RowBand rows)
{
    const int y = rows.top, c = rows.top / 2;
    std::uint8_t* out = image.bits() + std::ptrdiff_t(y) * image.bytesPerLine();
    const int bpl = int(image.bytesPerLine()), n = rows.bottom - rows.top;
    if (frame.format == PixelFormat::NV12)
        return libyuv::NV12ToARGB(frame.planes[0] + std::ptrdiff_t(y) * frame.strides[0], frame.strides[0],
                                  frame.planes[1] + std::ptrdiff_t(c) * frame.strides[1], frame.strides[1], out, bpl,
                                  frame.width, n)
               == 0;
    return libyuv::I420ToARGB(frame.planes[0] + std::ptrdiff_t(y) * frame.strides[0], frame.strides[0],
                              frame.planes[1] + std::ptrdiff_t(c) * frame.strides[1], frame.strides[1],
                              frame.planes[2] + std::ptrdiff_t(c) * frame.strides[2], frame.strides[2], out, bpl,
                              frame.width, n)
           == 0;
}

bool convertScaled(const VideoFrame& frame, QImage& image)
{
    // Scaling the planes first converts a quarter or less of the pixels; the paint is then a copy.
    thread_local std::vector<std::uint8_t> scaled;
    const int w = image.width(), h = image.height(), cw = (w + 1) / 2, ch = (h + 1) / 2;
    scaled.resize(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
    std::uint8_t* y = scaled.data();
    std::uint8_t* u = y + std::size_t(w) * h;
    std::uint8_t* v = u + std::size_t(cw) * ch;
    return libyuv::I420Scale(frame.planes[0], frame.strides[0], frame.planes[1], frame.strides[1], frame.planes[2],
                             frame.strides[2], frame.width, frame.height, y, w, u, cw, v, cw, w, h,
                             libyuv::kFilterBilinear)
               == 0
           && libyuv::I420ToARGB(y, w, u, cw, v, cw, image.bits(), int(image.bytesPerLine()), w, h) == 0;
}

} // namespace

ImageConverter::Result ImageConverter::convert(const VideoFrame& frame, QSize target)
{
    lastConvertedRows_ = 0;
    if (!frame.isValid())
        return {};
    const QSize source(frame.width, frame.height);
    const QSize size = frame.format == PixelFormat::NV12 ? source : fittedPictureSize(source, target);
    // Scaled rows mix several source rows: everything is converted again.
    const bool scaled = size != source;
    std::optional<std::vector<RowBand>> changed;
    if (!scaled)
        changed = changedRows(previous_, frame);
    if (changed && rowsIn(*changed) > size.height() * 3 / 4)
        changed.reset();
    // Held only while it can be compared against: a decoder's memory is not kept for nothing.
    previous_ = scaled ? VideoFrame() : frame;
    for (Pooled& pooled : pool_) {
        if (!changed)
            pooled.stale.markAll();
        else
            for (const RowBand& band : *changed)
                pooled.stale.mark(band);
    }

    Pooled* into = reusable();
    if (into->image.size() != size || into->image.format() != QImage::Format_RGB32) {
        into->image = QImage(size, QImage::Format_RGB32);
        into->stale = StaleRows(size.height());
    }
    if (into->image.isNull())
        return {};
    bool converted = true;
    if (scaled) {
        converted = convertScaled(frame, into->image);
        lastConvertedRows_ = size.height();
    } else {
        for (const RowBand& rows : into->stale.pairBands()) {
            converted = converted && convertRows(frame, into->image, rows);
            lastConvertedRows_ += rows.bottom - rows.top;
        }
    }
    if (!converted) {
        into->stale.markAll();
        return {};
    }
    into->stale.clear();
    Result result;
    result.image = into->image;
    result.whole = !changed;
    if (changed)
        result.changed = std::move(*changed);
    return result;
}

ImageConverter::Pooled* ImageConverter::reusable()
{
    // A picture's worth of memory nobody else holds any more (neither waiting nor painted), so a
    // picture costs no fresh pages: at 2560 × 1440 those cost more than the conversion itself.
    for (Pooled& pooled : pool_) {
        if (pooled.image.isNull() || pooled.image.isDetached()) {
            // The main thread's last look at these pixels comes before it let go of them.
            std::atomic_thread_fence(std::memory_order_acquire);
            return &pooled;
        }
    }
    if (pool_.size() < poolSize) {
        pool_.reserve(poolSize);
        return &pool_.emplace_back();
    }
    spare_ = {};
    return &spare_;
}

void uniteBands(std::vector<RowBand>& into, const std::vector<RowBand>& more)
{
    into.insert(into.end(), more.begin(), more.end());
    std::sort(into.begin(), into.end(), [](RowBand a, RowBand b) { return a.top < b.top; });
    std::vector<RowBand> merged;
    for (const RowBand& band : into) {
        if (!merged.empty() && band.top <= merged.back().bottom)
            merged.back().bottom = std::max(merged.back().bottom, band.bottom);
        else
            merged.push_back(band);
    }
    into = std::move(merged);
}

} // namespace kestrow
