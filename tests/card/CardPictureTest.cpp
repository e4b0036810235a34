// Pictures for the card: fitted inside the mode's frame, centred, on opaque black.
#include "TestPictures.h"
#include "card/CardPicture.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::flatFrame;
using test::greyOf;
using test::pixelAt;

// libyuv's scaling filters round flat areas down by about one step.
void expectGrey(const test::Bgra& pixel, int grey, const char* where)
{
    EXPECT_NEAR(pixel.b, grey, 4) << where;
    EXPECT_NEAR(pixel.g, grey, 4) << where;
    EXPECT_NEAR(pixel.r, grey, 4) << where;
    EXPECT_EQ(pixel.a, 255) << where;
}

// The packet is the letter V, four length bytes and then the pixels. The length counts the pixels
// alone: 1920 × 1080 × 4 = 8,294,400, while the whole packet is five bytes longer.
TEST(CardPicture, PacketHeader)
{
    CardPicture picture;
    ASSERT_TRUE(picture.render(flatFrame(PixelFormat::I420, 64, 36, 100), 1920, 1080));
    ASSERT_EQ(picture.size(), 1920u * 1080 * 4 + 5);
    EXPECT_EQ(picture.data()[0], 'V');
    // The length is stored lowest byte first. The top byte is widened to unsigned before its
    // shift, because a value of 128 or more would otherwise reach the sign bit of an int.
    const std::uint32_t length = picture.data()[1] | picture.data()[2] << 8 | picture.data()[3] << 16
                                 | std::uint32_t(picture.data()[4]) << 24;
    EXPECT_EQ(length, 1920u * 1080 * 4);
    EXPECT_FALSE(picture.render(VideoFrame{}, 1920, 1080));
}

TEST(CardPicture, FittedAndCentredOnBlack)
{
    struct Case {
        const char* name;
        PixelFormat format;
        int w, h, width, height;
        CardPicture::Rect rect;
    };
    // The smaller of the two scales wins. For 1024×768 that is 1080/768, giving 1440 wide and
    // (1920 − 1440) / 2 = 240 on the left. The tall case leaves an odd 2625 columns, so the left
    // bar gets 1312 and the right one 1313.
    const std::vector<Case> cases = {
        {"same size", PixelFormat::I420, 1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {"16:9 scaled up", PixelFormat::NV12, 1280, 720, 1920, 1080, {0, 0, 1920, 1080}},
        {"4:3 pillarboxed", PixelFormat::I420, 1024, 768, 1920, 1080, {240, 0, 1440, 1080}},
        {"wide letterboxed, scaled down", PixelFormat::NV12, 5120, 1440, 1920, 1080, {0, 270, 1920, 540}},
        {"tall, into 2160p", PixelFormat::I420, 1080, 1920, 3840, 2160, {1312, 0, 1215, 2160}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CardPicture::fit(c.w, c.h, c.width, c.height), c.rect);
        CardPicture picture;
        // A first picture of another shape first: the black must follow the picture's place.
        ASSERT_TRUE(picture.render(flatFrame(c.format, 100, 1000, 235), c.width, c.height));
        // The first picture filled a narrow column at full height with a brighter grey. In the
        // letterboxed case that column crosses row 269, which must be black again now.
        ASSERT_TRUE(picture.render(flatFrame(c.format, c.w, c.h, 126), c.width, c.height));
        const std::uint8_t* bgra = picture.data() + 5;
        const CardPicture::Rect& r = c.rect;
        const int grey = greyOf(126);
        expectGrey(pixelAt(bgra, c.width, r.x, r.y), grey, "top left inside");
        expectGrey(pixelAt(bgra, c.width, r.x + r.width - 1, r.y + r.height - 1), grey, "bottom right inside");
        expectGrey(pixelAt(bgra, c.width, c.width / 2, c.height / 2), grey, "centre");
        // With no bar on this side, x − 1 would be −1 and fall outside the row.
        if (r.x > 0) {
            expectGrey(pixelAt(bgra, c.width, r.x - 1, c.height / 2), 0, "left of it");
            expectGrey(pixelAt(bgra, c.width, r.x + r.width, c.height / 2), 0, "right of it");
        }
        if (r.y > 0) {
            expectGrey(pixelAt(bgra, c.width, c.width / 2, r.y - 1), 0, "above it");
            expectGrey(pixelAt(bgra, c.width, c.width / 2, r.y + r.height), 0, "below it");
        }
    }
}

} // namespace
} // namespace kestrow
