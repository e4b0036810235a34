/*
 * Puts named monitors on the X server and checks what x11::listDisplays makes of them: which one
 * is main, which mirrors another, and where each lies. Bounds count from the main display's
 * corner, while root rectangles keep the server's own coordinates. Entries are looked up by name,
 * because the order of the list is the server's.
 */
#include "TestSupport.h"
#include "platform/X11Displays.h"
#include "platform/X11Handles.h"

#include <algorithm>

namespace kestrow {
namespace {

using test::ScopedMonitors;

// The result points into the list passed in, so that list has to outlive it unchanged. It is null
// when no entry has the name.
const x11::DisplayInfo* named(const std::vector<x11::DisplayInfo>& list, const char* name)
{
    const auto it = std::find_if(list.begin(), list.end(), [name](const auto& d) { return d.name == QLatin1String(name); });
    return it == list.end() ? nullptr : &*it;
}

TEST(DisplayList, MainMirrorAndBoundsFromThreeMonitors)
{
    KESTROW_REQUIRE_DISPLAY();
    const x11::DisplayPtr display = x11::openDisplay();
    ASSERT_TRUE(display);
    // KM and KR cover the same rectangle, so one has to come out as the mirror; KM is main and is
    // therefore the one mirrored.
    const ScopedMonitors monitors({{QStringLiteral("KL"), {0, 0, 1920, 1080}},
                                   {QStringLiteral("KM"), {1920, 0, 2560, 1440}, true, true},
                                   {QStringLiteral("KR"), {1920, 0, 2560, 1440}}});
    ASSERT_TRUE(monitors.ok());

    const auto list = x11::listDisplays(display.get());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    const auto* left = named(*list, "KL");
    const auto* main = named(*list, "KM");
    const auto* mirror = named(*list, "KR");
    ASSERT_TRUE(left && main && mirror);

    EXPECT_TRUE(main->isMain);
    EXPECT_FALSE(main->mirrorOf);
    // The main display's corner at root x 1920 becomes 0 here, and the same shift takes KL from 0
    // to -1920.
    EXPECT_EQ(main->bounds, QRect(0, 0, 2560, 1440));
    EXPECT_EQ(main->rootRect, QRect(1920, 0, 2560, 1440));

    EXPECT_FALSE(left->isMain);
    EXPECT_FALSE(left->mirrorOf);
    EXPECT_EQ(left->bounds, QRect(-1920, 0, 1920, 1080)); // left of the main display

    EXPECT_FALSE(mirror->isMain);
    ASSERT_TRUE(mirror->mirrorOf);
    EXPECT_EQ(*mirror->mirrorOf, main->id);
    EXPECT_EQ(mirror->bounds, main->bounds);

    EXPECT_EQ(x11::mainOrigin(*list), QPoint(1920, 0));
}

TEST(DisplayList, WithoutPrimaryTheFirstListedIsMainAndEqualOthersMirrorTheFirstOfThem)
{
    KESTROW_REQUIRE_DISPLAY();
    const x11::DisplayPtr display = x11::openDisplay();
    ASSERT_TRUE(display);
    const ScopedMonitors monitors({{QStringLiteral("KA"), {0, 0, 1920, 1080}, false, true},
                                   {QStringLiteral("KB"), {1920, 100, 1280, 1024}},
                                   {QStringLiteral("KC"), {1920, 100, 1280, 1024}}});
    ASSERT_TRUE(monitors.ok());

    const auto list = x11::listDisplays(display.get());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_TRUE(list->front().isMain);
    EXPECT_EQ(std::count_if(list->begin(), list->end(), [](const auto& d) { return d.isMain; }), 1);
    const auto* b = named(*list, "KB");
    const auto* c = named(*list, "KC");
    ASSERT_TRUE(b && c);
    // Both pointers lead into the same vector, so comparing them compares positions in the list.
    const auto* first = b < c ? b : c;  // the server's order decides which one is mirrored
    const auto* second = b < c ? c : b;
    EXPECT_FALSE(first->mirrorOf);
    ASSERT_TRUE(second->mirrorOf);
    EXPECT_EQ(*second->mirrorOf, first->id);
}

} // namespace
} // namespace kestrow
