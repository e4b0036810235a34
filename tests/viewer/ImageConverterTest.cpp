// Decoded pictures turned into images in reused memory: converting only the rows that changed
// gives the same image as converting everything, and the rows reported as changed cover every
// row that differs from the previous picture.
#include "ChangingPicture.h"
#include "viewer/ImageConverter.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrow::test {
namespace {

// The rows of `after` that differ from `before`.
std::vector<int> differingRows(const QImage& before, const QImage& after)
{
    std::vector<int> rows;
    for (int y = 0; y < after.height(); ++y)
        if (std::memcmp(before.constScanLine(y), after.constScanLine(y), std::size_t(after.width()) * 4) != 0)
            rows.push_back(y);
    return rows;
}

bool covered(int row, const std::vector<RowBand>& bands)
{
    return std::any_of(bands.begin(), bands.end(), [row](RowBand b) { return row >= b.top && row < b.bottom; });
}

struct Case {
    const char* name;
    PixelFormat format;
    int width, height;
    QSize target; // the view's size; I420 is fitted into it
    bool partial; // whether only changed rows can be converted again
};

TEST(ImageConverter, ConvertingOnlyChangedRowsGivesTheSameImageAsConvertingAll)
{
    const Case cases[] = {
        {"I420 even", PixelFormat::I420, 64, 48, {}, true},
        {"I420 odd width and height", PixelFormat::I420, 65, 47, {}, true},
        {"NV12 odd height", PixelFormat::NV12, 62, 45, {}, true},
        {"NV12 in a smaller view (drawn scaled)", PixelFormat::NV12, 64, 48, QSize(30, 20), true},
        {"I420 fitted into a smaller view", PixelFormat::I420, 64, 48, QSize(40, 40), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        ChangingPicture picture(c.format, c.width, c.height, 11);
        ImageConverter converter;
        // Images kept by the main thread for a while (waiting, painted, or held longer by
        // someone looking at them), with what they showed when handed over.
        std::vector<std::pair<QImage, QImage>> held;
        QImage before;
        int partial = 0;
        constexpr int pictures = 200;
        for (int n = 0; n < pictures; ++n) {
            SCOPED_TRACE(n);
            if (n > 0)
                picture.change();
            if (n == 120)
                picture = ChangingPicture(c.format, c.width + 2, c.height - 2, 13); // a new shape
            const VideoFrame frame = picture.frame();
            const ImageConverter::Result got = converter.convert(frame, c.target);
            const QImage expected = ImageConverter().convert(frame, c.target).image;
            ASSERT_FALSE(got.image.isNull());
            ASSERT_EQ(got.image, expected);

            if (n == 0 || n == 120 || !c.partial) {
                EXPECT_TRUE(got.whole);
            } else if (!got.whole) {
                for (int row : differingRows(before, expected))
                    EXPECT_TRUE(covered(row, got.changed)) << "row " << row;
                if (converter.lastConvertedRows() < expected.height())
                    ++partial;
            }
            before = expected.copy();

            if (random() % 3 == 0 || held.size() < 2)
                held.emplace_back(got.image, expected);
            while (held.size() > 4 || (!held.empty() && random() % 3 == 0)) {
                const auto gone = held.begin() + std::ptrdiff_t(random() % held.size());
                EXPECT_EQ(gone->first, gone->second) << "a held image changed";
                held.erase(gone);
            }
        }
        if (c.partial) {
            EXPECT_GT(partial, pictures / 3) << "most pictures should convert only some rows";
        }
    }
}

TEST(ImageConverter, APictureWrittenOverInPlaceIsConvertedWhole)
{
    // Some producers hand out the same memory again with new pixels: nothing to compare against.
    VideoFrame frame = VideoFrame::allocate(PixelFormat::I420, 32, 16);
    std::fill_n(frame.mutablePlane(0), 32 * 16 + 2 * 16 * 8, std::uint8_t(128));
    ImageConverter converter;
    converter.convert(frame, {});
    std::fill_n(frame.mutablePlane(0), 32 * 16, std::uint8_t(235));
    const ImageConverter::Result got = converter.convert(frame, {});
    EXPECT_TRUE(got.whole);
    EXPECT_EQ(got.image, ImageConverter().convert(frame, {}).image);
}

} // namespace
} // namespace kestrow::test
