// Window sizing for the first picture: a fraction of the screen, never enlarged, done once.
#include "viewer/ExtraDisplay.h"
#include "viewer/ViewerWindow.h"

#include <gtest/gtest.h>

namespace kestrow::test {
namespace {

TEST(WindowSizing, FitsTheScreenFractionWithoutEnlarging)
{
    // The limit is 0.7 of the screen, 1058.4 × 660.8. Width binds first: 1058.4 / 3840 = 0.275625,
    // and 2160 times that is 595.35.
    const QSizeF big = fittedWindowSize(QSizeF(3840, 2160), QSizeF(1512, 944), 0.7);
    EXPECT_NEAR(big.width(), 1058.4, 1e-9);
    EXPECT_NEAR(big.height(), 595.35, 1e-9);
    // Already within the limit, so it keeps its size.
    EXPECT_EQ(fittedWindowSize(QSizeF(800, 600), QSizeF(1512, 944), 0.7), QSizeF(800, 600));
}

TEST(ExtraDisplayWindow, IsSizedToTheFirstPictureOnly)
{
    ExtraDisplay extra(QStringLiteral("Studio Desk · Display 2 · Kestrow"));
    EXPECT_EQ(extra.window().size(), QSize(1280, 720));
    EXPECT_EQ(extra.window().minimumSize(), QSize(480, 270));
    extra.sizeTo(QSizeF(800, 600), QSizeF(1512, 944));
    EXPECT_EQ(extra.window().size(), QSize(800, 600));
    // Fitting this picture would give another size, so an unchanged window shows that the second
    // call had no effect.
    extra.sizeTo(QSizeF(3840, 2160), QSizeF(1512, 944));
    EXPECT_EQ(extra.window().size(), QSize(800, 600));
}

} // namespace
} // namespace kestrow::test
