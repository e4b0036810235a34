/*
 * Runs the ScreenCapturer against a real X screen and checks the NV12 pictures it hands to a
 * recording sink: their place, scale and colours, the pointer, the resending of a still picture
 * and the end when the display goes away. The fixture covers the main monitor with a gray window,
 * on which the tests paint and look for colours. Pictures come in on their own time, so the checks
 * are repeated until they hold or time runs out. Resending follows the manual clock and is tested
 * without real waiting.
 */
#include "TestSupport.h"
#include "TestWindow.h"
#include "core/Clock.h"
#include "host/ScreenCapturer.h"
#include "platform/X11Displays.h"
#include "platform/X11Handles.h"

#include <optional>

namespace kestrow {
namespace {

using namespace std::chrono_literals;
using test::TestMonitor;
using test::RecordingSink;
using test::ScopedMonitors;
using test::TestWindow;

constexpr QRect mainRect(1920, 0, 1920, 1080);
constexpr QRect leftRect(0, 0, 1920, 1080);
// Equal parts of red, green and blue, so anything coloured or of another brightness stands out,
// the pointer included.
constexpr std::uint32_t gray = 0x808080;

// Two monitors side by side, the main one on the right, and a window covering the main one.
class ScreenCapturerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_REQUIRE_DISPLAY();
        window_.emplace(mainRect, gray);
        ASSERT_TRUE(window_->ok());
        monitors_.emplace(std::vector<TestMonitor>{{QStringLiteral("KM"), mainRect, true, true},
                                                   {QStringLiteral("KL"), leftRect}});
        ASSERT_TRUE(monitors_->ok());
        // The pointer waits below both monitors, out of every picture.
        window_->warpPointer(QPoint(100, 1300));
        // Shared with the capturer, and kept here so that a test can still read the pictures after
        // the capturer has stopped.
        sink_ = std::make_shared<RecordingSink>();
    }

    // Returns nothing if no answer came in time, so callers check for that before they look at
    // what the result holds.
    std::optional<CaptureResult> startAndWait(ScreenCapturer& capturer)
    {
        std::optional<CaptureResult> result;
        capturer.start([&result](const CaptureResult& r) { result = r; });
        test::waitFor([&] { return result.has_value(); });
        return result;
    }

    std::uint32_t displayIdNamed(const char* name)
    {
        const auto list = x11::listDisplays(window_->display());
        // A list that could not be read is treated as an empty one.
        for (const auto& info : list.value_or(std::vector<x11::DisplayInfo>{})) {
            if (info.name == QLatin1String(name))
                return info.id;
        }
        return 0;
    }

    // Waits until pictures stop coming for a moment (the first ones may show the window being
    // mapped).
    void waitForQuiet()
    {
        std::size_t seen = sink_->count();
        auto since = std::chrono::steady_clock::now();
        test::waitFor([&] {
            if (sink_->count() != seen) {
                seen = sink_->count();
                since = std::chrono::steady_clock::now();
            }
            // At least one picture must have come, so a capture that has not begun does not pass
            // for a quiet one. The 300 ms are real time, also while a manual clock drives the
            // capturer.
            return seen > 0 && std::chrono::steady_clock::now() - since > 300ms;
        });
    }

    std::optional<TestWindow> window_;
    std::optional<ScopedMonitors> monitors_;
    std::shared_ptr<RecordingSink> sink_;
};

struct Patch {
    QRect rect; // window coordinates
    std::uint32_t rgb;
};
// Different colours at places without symmetry: a picture that is shifted, flipped or has its
// colours swapped misses at least one of them.
const Patch patches[] = {{{100, 100, 200, 200}, 0xff0000},
                         {{400, 100, 200, 200}, 0x00ff00},
                         {{700, 100, 200, 200}, 0x0000ff},
                         {{1000, 600, 200, 200}, 0xffffff}};

// `offset` is the window's place inside the captured display in screen pixels, so it is added
// before scaling. `scale` is picture pixels per screen pixel.
bool showsPatches(const VideoFrame& frame, double scale, QPoint offset)
{
    // Lets the check be repeated from before the first picture has arrived.
    if (!frame.isValid())
        return false;
    for (const auto& patch : patches) {
        const QPoint centre = patch.rect.center() + offset;
        // Sampled at the centre, since scaling and the shared colour values of NV12 blur the
        // edges. In the wide test the first patch has its centre at x 199: (199 + 1920) * 4 / 9
        // gives column 941.
        const test::Yuv seen = test::yuvAt(frame, int(centre.x() * scale), int(centre.y() * scale));
        if (!test::near(seen, test::expectedYuv(patch.rgb)))
            return false;
    }
    return true;
}

TEST_F(ScreenCapturerTest, CapturesAPatternAtItsPlaceInTheMainDisplay)
{
    for (const auto& patch : patches)
        window_->fill(patch.rect, patch.rgb);
    ScreenCapturer capturer(sink_);
    const auto result = startAndWait(capturer);
    ASSERT_TRUE(result);
    const auto* geometry = std::get_if<ScreenGeometry>(&*result);
    ASSERT_TRUE(geometry) << std::get<CaptureError>(*result).description.toStdString();
    // 1920 is below the limit of 2560, so the picture keeps the display's size.
    EXPECT_EQ(*geometry, (ScreenGeometry{QRectF(0, 0, 1920, 1080), 1920, 1080}));

    ASSERT_TRUE(test::waitFor([&] { return showsPatches(sink_->last(), 1.0, {}); }));
    const VideoFrame frame = sink_->last();
    EXPECT_EQ(frame.format, PixelFormat::NV12);
    EXPECT_EQ(frame.width, 1920);
    EXPECT_EQ(frame.height, 1080);
    // This point lies outside the patches, where the window's own colour must show.
    EXPECT_TRUE(test::near(test::yuvAt(frame, 1800, 1000), test::expectedYuv(gray)));

    // A change on the screen brings a new picture.
    window_->fill({100, 100, 200, 200}, 0x0000ff);
    ASSERT_TRUE(test::waitFor([&] {
        return test::near(test::yuvAt(sink_->last(), 200, 200), test::expectedYuv(0x0000ff));
    }));
    capturer.stop();
}

TEST_F(ScreenCapturerTest, ScalesAWideDisplayToAtMost2560AndCapturesTheDisplayAsked)
{
    const ScopedMonitors wide({{QStringLiteral("KW"), {0, 0, 5760, 1440}}});
    ASSERT_TRUE(wide.ok());
    for (const auto& patch : patches)
        window_->fill(patch.rect, patch.rgb);
    ScreenCapturer capturer(sink_);
    capturer.displayID = displayIdNamed("KW");
    const auto result = startAndWait(capturer);
    ASSERT_TRUE(result && std::holds_alternative<ScreenGeometry>(*result));
    const auto& geometry = std::get<ScreenGeometry>(*result);
    // The main monitor still begins at root x 1920, so a display that begins at 0 has its left
    // edge at -1920.
    EXPECT_EQ(geometry.bounds, QRectF(-1920, 0, 5760, 1440));
    EXPECT_EQ(geometry.pixelWidth, 2560);
    // 1440 * 2560 / 5760 = 640, the same factor as for the width.
    EXPECT_EQ(geometry.pixelHeight, 640);
    // 5760 → 2560 pixels: the window's patches appear at 4/9 of their place.
    ASSERT_TRUE(test::waitFor([&] { return showsPatches(sink_->last(), 2560.0 / 5760.0, mainRect.topLeft()); }));
    EXPECT_EQ(sink_->last().width, 2560);
    capturer.stop();
}

TEST_F(ScreenCapturerTest, UnknownDisplayIdCapturesTheFirstListedDisplay)
{
    const auto list = x11::listDisplays(window_->display());
    ASSERT_TRUE(list && !list->empty());
    ScreenCapturer capturer(sink_);
    capturer.displayID = 0x7ffffff0u;
    const auto result = startAndWait(capturer);
    ASSERT_TRUE(result && std::holds_alternative<ScreenGeometry>(*result));
    EXPECT_EQ(std::get<ScreenGeometry>(*result).bounds, QRectF(list->front().bounds));
    capturer.stop();
}

// Whether the picture shows anything but the window's gray around a point.
bool pointerVisibleAt(const VideoFrame& frame, QPoint at)
{
    if (!frame.isValid())
        return false;
    // Looks at 22 by 22 pixels, mostly to the right of and below the point, where an arrow pointer
    // is drawn. A tolerance of 8 keeps small colour errors from counting as a pointer.
    for (int y = at.y() - 2; y < at.y() + 20; ++y) {
        for (int x = at.x() - 2; x < at.x() + 20; ++x) {
            if (!test::near(test::yuvAt(frame, x, y), test::expectedYuv(gray), 8))
                return true;
        }
    }
    return false;
}

TEST_F(ScreenCapturerTest, PointerIsDrawnInOrLeftOutAlsoWhenSwitchedDuringStartUp)
{
    const QPoint inPicture(960, 540);
    // The pointer is placed in root coordinates, while the pictures begin at the monitor's corner.
    window_->warpPointer(mainRect.topLeft() + inPicture);
    ScreenCapturer capturer(sink_);
    capturer.start([](const CaptureResult&) {});
    capturer.setCursorInVideo(false); // the capture is still starting
    ASSERT_TRUE(test::waitFor([&] { return sink_->count() > 0; }));
    // A single picture without the pointer is not enough; the last one after start-up must be
    // without it too.
    waitForQuiet();
    EXPECT_FALSE(pointerVisibleAt(sink_->last(), inPicture));

    capturer.setCursorInVideo(true);
    ASSERT_TRUE(test::waitFor([&] { return pointerVisibleAt(sink_->last(), inPicture); }));

    // Moving the pointer damages nothing, yet the picture follows it.
    const QPoint moved(300, 300);
    window_->warpPointer(mainRect.topLeft() + moved);
    ASSERT_TRUE(test::waitFor([&] {
        // Taken once, so that both checks look at the same picture.
        const VideoFrame last = sink_->last();
        return pointerVisibleAt(last, moved) && !pointerVisibleAt(last, inPicture);
    }));

    capturer.setCursorInVideo(false);
    ASSERT_TRUE(test::waitFor([&] { return !pointerVisibleAt(sink_->last(), moved); }));
    capturer.stop();
}

TEST_F(ScreenCapturerTest, StillScreenIsResentEveryHalfSecondUntilStopped)
{
    // Declared before the capturer, so it is still in place when the capturer is destroyed.
    ScopedManualClock time;
    ScreenCapturer capturer(sink_);
    ASSERT_TRUE(startAndWait(capturer));
    waitForQuiet();

    // Still: the last picture again every 0.5 s, each time stamped anew.
    for (int i = 0; i < 3; ++i) {
        const std::size_t before = sink_->count();
        const VideoFrame previous = sink_->last();
        time.clock.advance(250ms);
        // 250 ms is half of the interval, so nothing may be sent yet; the second step reaches 500
        // ms.
        EXPECT_EQ(sink_->count(), before);
        time.clock.advance(250ms);
        ASSERT_EQ(sink_->count(), before + 1);
        const VideoFrame again = sink_->last();
        // The same storage means that the picture was sent again rather than captured anew.
        EXPECT_EQ(again.storage, previous.storage);
        EXPECT_GT(again.timestampNs, previous.timestampNs);
    }

    // New pictures at least every 0.4 s: nothing is sent twice.
    for (int i = 0; i < 6; ++i) {
        const std::size_t before = sink_->count();
        // Each round paints a different gray, from 0x101010 to 0x606060, so the screen really
        // changes.
        window_->fill({100, 100, 50, 50}, 0x101010u * std::uint32_t(i + 1));
        ASSERT_TRUE(test::waitFor([&] { return sink_->count() > before; }));
        // The six steps add up to 1.8 s, enough for three resends if a new picture did not start
        // the wait again.
        time.clock.advance(300ms);
    }
    const auto frames = sink_->frames();
    for (std::size_t i = frames.size() - 6; i < frames.size(); ++i)
        EXPECT_NE(frames[i].storage, frames[i - 1].storage) << "picture " << i << " repeated";

    capturer.stop();
    const std::size_t stopped = sink_->count();
    time.clock.advance(2000ms);
    window_->fill({100, 100, 50, 50}, 0xff00ff);
    // The condition never holds, so this waits the full 300 ms of real time in which a late
    // picture could still arrive.
    test::waitFor([] { return false; }, 300ms);
    EXPECT_EQ(sink_->count(), stopped);
}

TEST_F(ScreenCapturerTest, DisplayThatGoesAwayStopsTheCapture)
{
    // Optional, so that the monitor can be taken away in the middle of the test.
    std::optional<ScopedMonitors> extra;
    extra.emplace(std::vector<TestMonitor>{{QStringLiteral("KT"), {3840, 0, 1920, 1200}}});
    ASSERT_TRUE(extra->ok());
    ScreenCapturer capturer(sink_);
    capturer.displayID = displayIdNamed("KT");
    // The outer optional tells whether the callback has come, the inner one whether it brought an
    // error.
    std::optional<std::optional<CaptureError>> stopped;
    capturer.onStopped = [&stopped](const std::optional<CaptureError>& error) { stopped = error; };
    const auto result = startAndWait(capturer);
    ASSERT_TRUE(result && std::holds_alternative<ScreenGeometry>(*result));
    // Root x 3840 less the main display's 1920.
    EXPECT_EQ(std::get<ScreenGeometry>(*result).bounds, QRectF(1920, 0, 1920, 1200));

    extra.reset();
    ASSERT_TRUE(test::waitFor([&] { return stopped.has_value(); }));
    ASSERT_TRUE(stopped->has_value());
    EXPECT_EQ((*stopped)->description, QStringLiteral("The display is no longer available."));
    // Stopping has to be possible also after the capture has ended by itself.
    capturer.stop();
}

} // namespace
} // namespace kestrow
