#pragma once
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

    // An invalid frame when the pixels cannot be converted.
    VideoFrame convert(const std::uint8_t* bgrx, int stride, int width, int height);
    QSize output() const { return output_; }

private:
    VideoFrame reusableFrame();

    QSize output_;
    std::vector<std::uint8_t> scaled_;
    std::vector<VideoFrame> pool_;
};

} // namespace kestrow
