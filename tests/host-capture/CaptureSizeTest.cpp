#include "host/PictureConverter.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrow {
namespace {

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
            std::uint8_t* p = bgrx + (y * 4 + x) * 4;
            const bool red = x < 2;
            p[0] = red ? 0 : 255;
            p[1] = 0;
            p[2] = red ? 255 : 0;
            p[3] = 255;
        }
    }
    PictureConverter converter(QSize(2, 2));
    const VideoFrame frame = converter.convert(bgrx, 16, 4, 2);
    ASSERT_TRUE(frame.isValid());
    EXPECT_EQ(frame.format, PixelFormat::NV12);
    EXPECT_EQ(frame.width, 2);
    EXPECT_EQ(frame.height, 2);
    EXPECT_NEAR(frame.planes[0][0], 82, 3); // red
    EXPECT_NEAR(frame.planes[0][1], 41, 3); // blue
}

TEST(PictureConverter, APictureStillHeldKeepsItsPixelsWhileLaterOnesAreConverted)
{
    PictureConverter converter(QSize(2, 2));
    auto uniform = [&](std::uint8_t grey) {
        std::vector<std::uint8_t> bgrx(2 * 2 * 4, grey);
        return converter.convert(bgrx.data(), 8, 2, 2);
    };
    // Held the way the encoder's queue holds pictures: some kept, some let go at once.
    std::vector<VideoFrame> held;
    for (int n = 0; n < 40; ++n) {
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

} // namespace
} // namespace kestrow
