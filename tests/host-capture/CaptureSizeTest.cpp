/*
 * Checks how a captured picture becomes a video frame: which output size is chosen, and how
 * PictureConverter turns BGRX pixels into NV12 of that size. A converter is kept across pictures
 * and reuses frames, so two rules are tested at length. A frame that a caller still holds must not
 * be overwritten, and a conversion told which rows changed must match a full one byte for byte.
 */
#include "host/PictureConverter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace kestrow {
namespace {

// Larger pictures shrink in proportion until the long side is 2560, smaller ones are not enlarged,
// and both sides end up even. For 3456 × 2234 the height works out at 1654.8 and becomes 1654;
// 1365 × 767 only loses its odd row and column.
TEST(CaptureSize, LongSideAtMost2560WithEvenSides)
{
    struct Case {
        int width, height;
        int expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        {5120, 2880, 2560, 1440}, {3456, 2234, 2560, 1654}, {1920, 1080, 1920, 1080},
        {1365, 767, 1364, 766},   {2880, 5120, 1440, 2560}, {2560, 1600, 2560, 1600},
        {5760, 1440, 2560, 640},  {7680, 4320, 2560, 1440},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(captureSize(c.width, c.height, 2560), QSize(c.expectedWidth, c.expectedHeight))
            << c.width << "x" << c.height;
    }
}

TEST(PictureConverter, ScalesToTheOutputSizeAndKeepsColours)
{
    // A 4 × 2 picture: left half red, right half blue, shrunk to 2 × 2.
    std::uint8_t bgrx[4 * 2 * 4];
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            // Four bytes per pixel in the order blue, green, red, unused.
            std::uint8_t* p = bgrx + (y * 4 + x) * 4;
            const bool red = x < 2;
            p[0] = red ? 0 : 255;
            p[1] = 0;
            p[2] = red ? 255 : 0;
            p[3] = 255;
        }
    }
    PictureConverter converter(QSize(2, 2));
    // The stride is in bytes: 4 pixels of 4 bytes make 16.
    const VideoFrame frame = converter.convert(bgrx, 16, 4, 2);
    ASSERT_TRUE(frame.isValid());
    EXPECT_EQ(frame.format, PixelFormat::NV12);
    EXPECT_EQ(frame.width, 2);
    EXPECT_EQ(frame.height, 2);
    // These are the video-range BT.601 values: red gives 16 + 0.257 × 255, about 81.5, and blue 16
    // + 0.098 × 255, about 41. The tolerance leaves room for rounding.
    EXPECT_NEAR(frame.planes[0][0], 82, 3); // red
    EXPECT_NEAR(frame.planes[0][1], 41, 3); // blue
}

TEST(PictureConverter, APictureStillHeldKeepsItsPixelsWhileLaterOnesAreConverted)
{
    PictureConverter converter(QSize(2, 2));
    auto uniform = [&](std::uint8_t grey) {
        // This buffer is gone when the lambda returns, so the frame must not point into it.
        std::vector<std::uint8_t> bgrx(2 * 2 * 4, grey);
        return converter.convert(bgrx.data(), 8, 2, 2);
    };
    // Held the way the encoder's queue holds pictures: some kept, some let go at once.
    std::vector<VideoFrame> held;
    for (int n = 0; n < 40; ++n) {
        // The brightest grey is 39 × 6 = 234, so the values rise without wrapping in a byte.
        const VideoFrame frame = uniform(std::uint8_t(n * 6));
        ASSERT_TRUE(frame.isValid());
        if (n % 3 == 0)
            held.push_back(frame);
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        const std::uint8_t expected = held[i].planes[0][0];
        EXPECT_EQ(held[i].planes[0][3], expected);
        // Luma rises with the grey: each kept picture still shows its own.
        if (i > 0)
            EXPECT_GT(expected, held[i - 1].planes[0][0]) << i;
    }
}

TEST(PictureConverter, ConvertingOnlyChangedRowsGivesTheSamePictureAsConvertingAll)
{
    // Rows change in bands of every parity and size, while some pictures are held so that the
    // reused frames lag behind by different numbers of pictures.
    constexpr int width = 24, height = 38, stride = width * 4;
    // A fixed seed repeats the same sequence on each run, so a failure at a given picture can be
    // reproduced.
    std::mt19937 random(14);
    std::vector<std::uint8_t> screen(std::size_t(stride) * height);
    for (auto& byte : screen)
        byte = std::uint8_t(random());
    PictureConverter partial(QSize(width, height));
    std::vector<VideoFrame> held;
    for (int n = 0; n < 200; ++n) {
        std::vector<PictureConverter::Rows> changed;
        // No band at all is a valid list and means nothing changed. Even so, the first picture
        // must come out complete, as there is no earlier frame to build on.
        const int bands = int(random() % 3);
        for (int b = 0, top = 0; b < bands && top < height; ++b) {
            top += int(random() % 12);
            // Rows run from top up to but not including bottom. With top 5 and a draw of 2, bottom
            // is 8 and rows 5 to 7 change; the next band starts at 9 or later, so bands ascend and
            // never touch.
            const int bottom = std::min(height, top + 1 + int(random() % 9));
            if (top >= bottom)
                break;
            for (int y = top; y < bottom; ++y)
                for (int x = 0; x < stride; ++x)
                    screen[std::size_t(y * stride + x)] = std::uint8_t(random());
            changed.push_back({top, bottom});
            top = bottom + 1;
        }
        const VideoFrame got = partial.convert(screen.data(), stride, width, height, &changed);
        // A new converter without a row list has nothing to reuse, which makes its result the
        // reference.
        PictureConverter full(QSize(width, height));
        const VideoFrame expected = full.convert(screen.data(), stride, width, height);
        ASSERT_TRUE(got.isValid() && expected.isValid());
        for (int plane = 0; plane < 2; ++plane) {
            const int rows = plane == 0 ? height : height / 2;
            for (int y = 0; y < rows; ++y) {
                // NV12's second plane has half the rows, but its interleaved colour pairs also
                // fill width bytes: 12 pairs make 24. Padding beyond width is left out of the
                // comparison.
                ASSERT_EQ(std::memcmp(got.planes[plane] + y * got.strides[plane],
                                      expected.planes[plane] + y * expected.strides[plane], width),
                          0)
                    << "picture " << n << ", plane " << plane << ", row " << y;
            }
        }
        if (random() % 4 == 0)
            held.push_back(got);
        // Lets the oldest go at random, and in any case once five are held, so frames return for
        // reuse at varying ages.
        if (!held.empty() && (held.size() > 4 || random() % 5 == 0))
            held.erase(held.begin());
    }
}

} // namespace
} // namespace kestrow
