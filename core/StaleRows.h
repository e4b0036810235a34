#pragma once
#include <cstdint>
#include <vector>

namespace kestrow {

// Rows [top, bottom) of a picture.
struct RowBand {
    int top = 0;
    int bottom = 0;
    bool operator==(const RowBand&) const = default;
};

// Which rows of a reused 4:2:0 picture no longer show what its source shows now. Rows are redone
// in pairs: two rows share one row of colour, so a pair is written whole or not at all.
class StaleRows {
public:
    StaleRows() = default;
    // Every row stale: nothing has been written yet.
    explicit StaleRows(int height);

    int height() const { return int(rows_.size()); }
    void markAll();
    // Clamped to the picture.
    void mark(RowBand band);
    void clear();
    // The runs of stale row pairs, top to bottom; each starts on an even row and ends on an even
    // row or the picture's last row.
    std::vector<RowBand> pairBands() const;

private:
    std::vector<std::uint8_t> rows_;
};

} // namespace kestrow
