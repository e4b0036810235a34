/*
 * Keeps one byte per picture row, 1 for stale and 0 for current, and turns the marks into bands of
 * whole row pairs to redo. Reading the bands does not reset them; clear does.
 */
#include "StaleRows.h"

#include <algorithm>

namespace kestrow {

StaleRows::StaleRows(int height)
    : rows_(std::size_t(std::max(height, 0)), std::uint8_t(1))
{
}

void StaleRows::markAll() { std::fill(rows_.begin(), rows_.end(), std::uint8_t(1)); }

void StaleRows::mark(RowBand band)
{
    // At height 5, band {3, 9} marks rows 3 and 4. A band whose bottom lies above its top is
    // clamped to empty.
    const int top = std::clamp(band.top, 0, height()), bottom = std::clamp(band.bottom, top, height());
    std::fill(rows_.begin() + top, rows_.begin() + bottom, std::uint8_t(1));
}

void StaleRows::clear() { std::fill(rows_.begin(), rows_.end(), std::uint8_t(0)); }

std::vector<RowBand> StaleRows::pairBands() const
{
    const int h = height();
    // In a picture of odd height the last row has no partner and counts as a pair alone.
    const auto pairStale = [&](int top) { return rows_[std::size_t(top)] || (top + 1 < h && rows_[std::size_t(top + 1)]); };
    std::vector<RowBand> bands;
    // With height 5 and rows 1 and 4 stale, pair 0-1 gives {0, 2}, pair 2-3 is skipped, and row 4
    // gives {4, 6}, cut to {4, 5}.
    for (int top = 0; top < h;) {
        if (!pairStale(top)) {
            top += 2;
            continue;
        }
        int bottom = top + 2;
        while (bottom < h && pairStale(bottom))
            bottom += 2;
        bands.push_back({top, std::min(bottom, h)});
        top = bottom;
    }
    return bands;
}

} // namespace kestrow
