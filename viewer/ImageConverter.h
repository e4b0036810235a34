#pragma once
#include "core/StaleRows.h"
#include "core/VideoFrame.h"

#include <QImage>
#include <QSize>

#include <vector>

namespace kestrow {

// Turns decoded pictures into RGB32 images (the backing store's own format, so painting is a
// plain copy) in a few reused images. Remote desktops change a small part per picture: rows that
// equal the previous picture's are not converted again where the reused image already holds them,
// and the rows that changed are reported so that only they are painted again. One thread uses it.
class ImageConverter {
public:
    struct Result {
        QImage image; // null when the picture could not be converted
        // Image rows that differ from the previous picture's image, top to bottom (none when
        // nothing changed); meaningless when `whole`.
        std::vector<RowBand> changed;
        // Everything counts as changed: the first picture, a new shape, a scaled picture, or
        // most rows changed.
        bool whole = true;
    };

    // `frame` fitted into `target` (I420 only, never enlarged; NV12 keeps its size). The image
    // stays the same until the caller lets go of it.
    Result convert(const VideoFrame& frame, QSize target);

    // Rows converted by the last call, for tests.
    int lastConvertedRows() const { return lastConvertedRows_; }

    // One being written, one waiting for the main thread, one painted.
    static constexpr std::size_t poolSize = 3;

private:
    struct Pooled {
        QImage image;
        StaleRows stale; // rows not showing the newest picture
    };
    Pooled* reusable();

    VideoFrame previous_; // the last unscaled picture, to compare the next one against
    std::vector<Pooled> pool_;
    Pooled spare_; // when every pooled image is still held
    int lastConvertedRows_ = 0;
};

// `into` and `more` together, sorted and merged.
void uniteBands(std::vector<RowBand>& into, const std::vector<RowBand>& more);

} // namespace kestrow
