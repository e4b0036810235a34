// End to end on a Wayland desktop: the output shared through the screen-cast portal travels over
// a real peer link, and the viewer decodes the pattern the test window shows.
#include "LoopbackPair.h"
#include "PortalChooser.h"
#include "WaylandDesktop.h"
#include "host/ScreenCapturer.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kestrow {
namespace {

// Keeps the last decoded (I420) picture's colours at the test window's patches.
class PatternProbe final : public VideoFrameSink {
public:
    struct Patch {
        QPoint centre; // in output pixels
        std::uint32_t rgb;
    };

    explicit PatternProbe(std::vector<Patch> patches) : patches_(std::move(patches)) {}

    void pushFrame(const VideoFrame& frame) override
    {
        std::lock_guard lock(mutex_);
        size_ = QSize(frame.width, frame.height);
        seen_.clear();
        for (const auto& patch : patches_) {
            const int x = patch.centre.x() * frame.width / 1920, y = patch.centre.y() * frame.height / 1080;
            seen_.push_back(test::colourAt(frame, x, y));
        }
    }

    // Whether the last picture shows every patch in its colour, within what lossy coding changes.
    bool showsPattern(QSize size)
    {
        std::lock_guard lock(mutex_);
        if (size_ != size || seen_.size() != patches_.size())
            return false;
        for (std::size_t i = 0; i < patches_.size(); ++i) {
            const test::Yuv want = expected(patches_[i].rgb);
            if (std::abs(seen_[i].y - want.y) > 12 || std::abs(seen_[i].u - want.u) > 12
                || std::abs(seen_[i].v - want.v) > 12)
                return false;
        }
        return true;
    }

private:
    // Video-range BT.601, as the host converts.
    static test::Yuv expected(std::uint32_t rgb)
    {
        const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
        return {int(16 + 0.257 * r + 0.504 * g + 0.098 * b + 0.5), int(128 - 0.148 * r - 0.291 * g + 0.439 * b + 0.5),
                int(128 + 0.439 * r - 0.368 * g - 0.071 * b + 0.5)};
    }

    std::vector<Patch> patches_;
    std::mutex mutex_;
    QSize size_;
    std::vector<test::Yuv> seen_;
};

TEST(ViewerSeesTheDesktop, ThePortalsPicturesReachTheViewerDecoded)
{
    KESTROW_REQUIRE_WAYLAND();
    test::TestClient client;
    ASSERT_TRUE(client.ready());

    test::LoopbackPair pair;
    ASSERT_TRUE(pair.host && pair.viewer);
    auto screen = pair.host->addScreenTrack();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(pair.connect());

    ScreenCapturer capturer(screen);
    capturer.maxLongSide = 960; // keeps the software encoder quick
    std::optional<CaptureResult> result;
    capturer.start([&result](const CaptureResult& r) { result = r; });
    ASSERT_TRUE(test::waitFor([&] { return result.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<ScreenGeometry>(*result))
        << std::get<CaptureError>(*result).description.toStdString();

    ASSERT_TRUE(test::waitFor([&] { return !pair.tracks.empty(); }));
    auto probe = std::make_shared<PatternProbe>(std::vector<PatternProbe::Patch>{
        {{200, 200}, 0xff0000}, {{500, 200}, 0x00ff00}, {{800, 200}, 0x0000ff}, {{1100, 700}, 0xffffff},
        {{1800, 1000}, 0x808080}});
    pair.tracks.front()->addRenderer(probe);
    EXPECT_TRUE(test::waitFor([&] { return probe->showsPattern(QSize(960, 540)); }));
    capturer.stop();
}

} // namespace
} // namespace kestrow
