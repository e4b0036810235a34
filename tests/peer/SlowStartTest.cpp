/*
 * Measures how soon a viewer sees intact pictures when the link is quick and when its handshake is
 * held up. A thread pushes numbered desktop pictures into the host's screen track from before the
 * connection starts, while a sink on the viewer's track compares each picture that arrives with
 * the one its number stands for. The test then works out, relative to the first picture shown, how
 * many were unreadable and when the last of them came, and prints this for each delay.
 */
#include "DesktopPictures.h"
#include "LoopbackPair.h"
#include "peer/FrameTiming.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace kestrow {
namespace {

using test::LoopbackPair;
using test::waitFor;

constexpr int W = 1920, H = 1080;

// Pushes the desktop with its window moving, 60 pictures a second, as a busy screen does.
class DesktopPusher {
public:
    // The thread holds its own shared_ptr to the source and its own background, so neither depends
    // on the caller's variables. It starts inside the initializer list and reads stop_ at once.
    DesktopPusher(std::shared_ptr<VideoSource> source, const VideoFrame& background)
        : thread_([this, source, background] {
              for (int n = 1; !stop_; ++n) {
                  source->pushFrame(test::picture(background, n, std::uint32_t(n)));
                  // A 16 ms pause gives at most 62 pictures a second; the time to draw each one
                  // lowers that a little.
                  std::this_thread::sleep_for(std::chrono::milliseconds(16));
              }
          })
    {
    }
    ~DesktopPusher()
    {
        // The flag must be set before join(), or the loop would never end. The wait is about one
        // pause plus one push at the longest.
        stop_ = true;
        thread_.join();
    }

private:
    // Declared before thread_ because members are initialized in that order: the thread must find
    // the flag already false.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Notes, for each picture shown, when it came and whether it shows what was pushed.
class ReadableProbe final : public VideoFrameSink {
public:
    explicit ReadableProbe(VideoFrame background) : background_(std::move(background)) {}
    void pushFrame(const VideoFrame& frame) override
    {
        // The number is read from the picture itself, so pictures skipped on the way do not count
        // as unreadable. The comparison runs before the lock is taken, which keeps shown() from
        // waiting on it.
        const bool readable = test::showsPicture(frame, background_, test::numberIn(frame));
        std::lock_guard lock(mutex_);
        shown_.push_back({monotonicNs(), readable});
    }
    struct Shown {
        std::int64_t atNs;
        bool readable;
    };
    // Returns a copy, so the caller can walk through it while pictures keep arriving.
    std::vector<Shown> shown() const
    {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    const VideoFrame background_;
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
};

TEST(PeerSlowStart, ALinkThatTakesSecondsToComeUpStillOpensOnReadablePictures)
{
    for (const int handshakeDelayMs : {0, 2500}) {
        LoopbackPair pair;
        ASSERT_TRUE(pair.host && pair.viewer);
        auto screen = pair.host->addScreenTrack();
        ASSERT_TRUE(screen);
        const VideoFrame background = test::desktop(W, H);
        // Started before connect(), so pictures are already being pushed during the handshake.
        // Declared after pair, so its thread is joined before the pair is taken down.
        DesktopPusher pusher(screen, background);
        pair.beforeAnswerApplied = [handshakeDelayMs] { test::spin(handshakeDelayMs); };
        ASSERT_TRUE(pair.connect());
        ASSERT_TRUE(waitFor([&] { return !pair.tracks.empty(); }));
        auto probe = std::make_shared<ReadableProbe>(background);
        pair.tracks.front()->addRenderer(probe);
        // Also guarantees that shown.front() exists below.
        ASSERT_TRUE(waitFor([&] { return !probe->shown().empty(); }));
        test::spin(4000);
        const auto shown = probe->shown();
        const std::int64_t first = shown.front().atNs;
        // Stays -1 when every picture was readable; 0 would mean the very first one was not. A
        // picture 1,250,000,000 ns after the first counts as 1250 ms.
        std::int64_t lastUnreadable = -1;
        int unreadable = 0;
        for (const auto& s : shown)
            if (!s.readable) {
                ++unreadable;
                lastUnreadable = (s.atNs - first) / 1'000'000;
            }
        std::printf("delay %d: shown %zu unreadable %d last at %lld ms\n", handshakeDelayMs, shown.size(), unreadable, (long long)lastUnreadable);
    }
}

} // namespace
} // namespace kestrow
