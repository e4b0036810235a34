#include "host/PictureConverter.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace kestrow
