#include "DesktopPictures.h"
#include "LoopbackPair.h"
#include "peer/ReceiveChain.h"
#include "peer/SendChain.h"
#include "peer/VideoSource.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::LoopbackPair;
using test::waitFor;

class CountingSink final : public VideoFrameSink {
public:
    void pushFrame(const VideoFrame&) override { ++shown; }
    std::atomic<int> shown{0};
};

// A stream opens on the encoder's own first key frame, and that one is shown: on a clean link no
// other is needed. Pictures pushed while the link comes up (a handshake that takes seconds under
// loss) are not encoded: they would drain the encoder's rate budget, and the key frame the viewer
// asked for at last came out as blurred blocks. And the viewer took every stream's first key
// frame, which starts with a delimiter, for a picture without its start: it showed nothing until
// a second key frame, coded when the first had used up the budget.
TEST(PeerStreamStart, TheEncodersFirstKeyFrameOpensTheStreamAndIsShown)
{
    for (const int handshakeDelayMs : {0, 2500}) {
        SCOPED_TRACE(handshakeDelayMs);
        LoopbackPair pair;
        ASSERT_TRUE(pair.host && pair.viewer);
        auto screen = pair.host->addScreenTrack();
        ASSERT_TRUE(screen);
        SendChain& sender = screen->chain();
        // The desktop with its window moving: a busy screen.
        const VideoFrame background = test::desktop(1280, 720);
        test::NumberedPictures pusher(screen, [&](std::uint32_t n) { return test::picture(background, int(n), n); });
        std::uint64_t encodedWhileComingUp = 0;
        pair.beforeAnswerApplied = [&] {
            test::spin(handshakeDelayMs);
            encodedWhileComingUp = sender.encoded.total();
        };
        ASSERT_TRUE(pair.connect());
        ASSERT_TRUE(waitFor([&] { return !pair.tracks.empty(); }));
        auto sink = std::make_shared<CountingSink>();
        pair.tracks.front()->addRenderer(sink);
        ASSERT_TRUE(waitFor([&] { return sink->shown >= 120; }));

        EXPECT_EQ(encodedWhileComingUp, 0u);
        EXPECT_EQ(sender.keyFrames, 1u);
        EXPECT_EQ(pair.tracks.front()->chain().withheld, 0u);
    }
}

} // namespace
} // namespace kestrow
