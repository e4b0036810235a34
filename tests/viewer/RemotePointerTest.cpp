// The host's pointer shape as the viewer reads it from a "cur" message.
#include "viewer/RemotePointer.h"

#include <QBuffer>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

// A transparent image with one opaque black rectangle, as Base64 text. The bounds of a QRect are
// inclusive, hence <= in both loops.
QString png(int width, int height, QRect opaque)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    for (int y = opaque.top(); y <= opaque.bottom(); ++y)
        for (int x = opaque.left(); x <= opaque.right(); ++x)
            image.setPixel(x, y, qRgba(0, 0, 0, 255));
    QByteArray bytes;
    QBuffer file(&bytes);
    file.open(QIODevice::WriteOnly);
    image.save(&file, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

// The hot spot (40, -3) lies outside a 32-point image on both axes, so reading it exercises the
// clamping. Leaving out "v" marks the message as an older host's.
QJsonObject cur(const QString& image, double w, double h, bool current = true)
{
    QJsonObject message{{"t", "cur"}, {"png", image}, {"w", w}, {"h", h}, {"hx", 40}, {"hy", -3}};
    if (current)
        message["v"] = 1;
    return message;
}

TEST(RemotePointer, ReadsTheImageItsPointSizeAndAHotSpotInsideIt)
{
    const auto pointer = remotePointer(cur(png(64, 64, QRect(0, 0, 8, 8)), 32, 32));
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->image.size(), QSize(64, 64));
    EXPECT_EQ(pointer->size, QSizeF(32, 32));
    // x 40 is cut to the width of 32 and y -3 is raised to 0, in points and not in the image's 64
    // pixels.
    EXPECT_EQ(pointer->hotSpot, QPointF(32, 0));
}

TEST(RemotePointer, AnOlderHostsCanvasGivesItsLowerLeftQuarter)
{
    // The lower-left quarter of 64 × 64 is x 0 to 31 and y 32 to 63. The opaque part, x 2 to 11
    // and y 40 to 49, lies wholly inside it.
    const auto pointer = remotePointer(cur(png(64, 64, QRect(2, 40, 10, 10)), 32, 32, false));
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->image.size(), QSize(32, 32));
}

// Each message breaks one rule. The last has an allowed side of 16 points but 4000 / 16 = 250
// pixels to a point, where the accepted image has two.
TEST(RemotePointer, RefusesWhatIsOutsideTheLimits)
{
    const QString good = png(64, 64, QRect(0, 0, 8, 8));
    const struct {
        const char* what;
        QJsonObject message;
    } cases[] = {
        {"no image", QJsonObject{{"t", "cur"}, {"w", 32}, {"h", 32}}},
        {"not base64", cur(QStringLiteral("*not base64*"), 32, 32)},
        {"not an image", cur(QString::fromLatin1(QByteArray("plain text").toBase64()), 32, 32)},
        {"no width", QJsonObject{{"t", "cur"}, {"png", good}, {"h", 32}}},
        {"side of 0 points", cur(good, 0, 32)},
        {"side over 256 points", cur(good, 32, 257)},
        // A few hundred bytes of file that would take seconds and hundreds of megabytes to decode.
        {"image far larger than its points", cur(png(4000, 4000, QRect(0, 0, 1, 1)), 16, 16)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(remotePointer(c.message)) << c.what;
}

} // namespace
} // namespace kestrow
