#pragma once
#include "core/StaleRows.h"
#include "core/VideoFrame.h"

#include <QSize>

#include <cstdint>
#include <vector>

namespace kestrow {

// The size of the pictures sent for a display of pixelWidth × pixelHeight: at most maxLongSide
// on the long side, never enlarged, both sides even (5120 × 2880 gives 2560 × 1440).
QSize captureSize(int pixelWidth, int pixelHeight, int maxLongSide);

// Turns captured 32-bit BGRX pixels into NV12 pictures of a fixed size, scaling when needed.
// One thread uses it. Each picture has storage of its own for as long as anyone holds it; after
// that its memory is written again for a later picture.
class PictureConverter {
public:
    explicit PictureConverter(QSize output);

    // Rows [top, bottom) of the captured pixels.
    using Rows = RowBand;

    // An invalid frame when the pixels cannot be converted. With `changed`, the pixels differ
    // from those of the previous call only in those rows, and only rows that differ from what
    // the reused frame held are converted again; the picture is the same as a full conversion.
    VideoFrame convert(const std::uint8_t* bgrx, int stride, int width, int height,
                       const std::vector<Rows>* changed = nullptr);
    QSize output() const { return output_; }

private:
    struct Slot {
        VideoFrame frame;
        StaleRows stale; // rows that are not what the last pixels show
    };
    Slot* reusableSlot();

    QSize output_;
    std::vector<std::uint8_t> scaled_;
    std::vector<Slot> pool_;
    Slot spare_; // when the pool is full and every frame in it is still held
};

} // namespace kestrow
