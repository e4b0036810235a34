#pragma once
// A decoded picture that changes in random row bands, handed out as a fresh frame each time with
// padded strides, as a decoder hands them out.
#include "core/StaleRows.h"
#include "core/VideoFrame.h"

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace kestrow::test {

class ChangingPicture {
public:
    ChangingPicture(PixelFormat format, int width, int height, std::uint32_t seed)
        : format_(format)
        , width_(width)
        , height_(height)
        , random_(seed)
    {
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        const int planes = format == PixelFormat::NV12 ? 2 : 3;
        for (int i = 0; i < planes; ++i) {
            rows_[i] = i == 0 ? height : ch;
            bytes_[i] = i == 0 ? width : format == PixelFormat::NV12 ? 2 * cw : cw;
            strides_[i] = bytes_[i] + 16 + 4 * i;
            planes_[i].resize(std::size_t(strides_[i]) * std::size_t(rows_[i]));
            for (auto& b : planes_[i])
                b = std::uint8_t(random_());
        }
    }

    int width() const { return width_; }
    int height() const { return height_; }

    // Rows [band.top, band.bottom) get new brightness, new colour or both; a few bytes of a row
    // or all of it.
    void changeRows(RowBand band, bool luma, bool colour)
    {
        const auto scribble = [&](int plane, int row) {
            std::uint8_t* p = planes_[plane].data() + std::size_t(row) * std::size_t(strides_[plane]);
            const bool all = random_() % 2;
            const int from = all ? 0 : int(random_() % unsigned(bytes_[plane]));
            const int to = all ? bytes_[plane] : std::min(bytes_[plane], from + 1 + int(random_() % 4));
            for (int x = from; x < to; ++x)
                p[x] = std::uint8_t(p[x] + 1 + random_() % 255); // always different
        };
        for (int row = band.top; luma && row < band.bottom; ++row)
            scribble(0, row);
        for (int row = band.top / 2; colour && row <= (band.bottom - 1) / 2; ++row)
            for (int plane = 1; plane < (format_ == PixelFormat::NV12 ? 2 : 3); ++plane)
                scribble(plane, row);
    }

    // One to three bands of every size and parity, sometimes most of the picture.
    void change()
    {
        const int bands = 1 + int(random_() % 3);
        for (int i = 0; i < bands; ++i) {
            const int top = int(random_() % unsigned(height_));
            const int most = random_() % 10 == 0 ? height_ : std::max(1, height_ / 6);
            const int bottom = std::min(height_, top + 1 + int(random_() % unsigned(most)));
            const unsigned kind = random_() % 3;
            changeRows({top, bottom}, kind != 1, kind != 0);
        }
    }

    VideoFrame frame() const
    {
        auto copy = std::make_shared<std::vector<std::uint8_t>[]>(3);
        VideoFrame frame;
        frame.format = format_;
        frame.width = width_;
        frame.height = height_;
        for (int i = 0; i < (format_ == PixelFormat::NV12 ? 2 : 3); ++i) {
            copy[i] = planes_[i];
            frame.planes[i] = copy[i].data();
            frame.strides[i] = strides_[i];
        }
        frame.storage = copy;
        return frame;
    }

private:
    PixelFormat format_;
    int width_, height_;
    std::mt19937 random_;
    std::vector<std::uint8_t> planes_[3];
    int rows_[3] = {}, bytes_[3] = {}, strides_[3] = {};
};

} // namespace kestrow::test
