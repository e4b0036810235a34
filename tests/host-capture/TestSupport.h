#pragma once
#include "core/VideoFrame.h"

#include <QRect>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

namespace kestrow::test {

// Runs the Qt event loop until `done` holds or `timeout` passes; true when it holds.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

#define KESTROW_REQUIRE_DISPLAY()                                                                   \
    do {                                                                                             \
        if (!std::getenv("DISPLAY"))                                                                 \
            GTEST_SKIP() << "needs an X server: run under scripts/with-services.sh";                 \
    } while (false)

// Keeps every picture pushed, from any thread.
class RecordingSink : public VideoFrameSink {
public:
    void pushFrame(const VideoFrame& frame) override;
    std::size_t count() const;
    std::vector<VideoFrame> frames() const;
    VideoFrame last() const;

private:
    mutable std::mutex mutex_;
    std::vector<VideoFrame> frames_;
};

// The Y, U and V of an NV12 picture at a pixel.
struct Yuv {
    int y, u, v;
};
Yuv yuvAt(const VideoFrame& frame, int x, int y);
// What video-range BT.601 makes of a colour 0xRRGGBB.
Yuv expectedYuv(std::uint32_t rgb);
bool near(const Yuv& a, const Yuv& b, int tolerance = 4);

// Monitors defined with `xrandr --setmonitor` for the life of the object. The first monitor
// marked `takesOutput` replaces the X server's automatic monitor. The caller keeps an X
// connection open meanwhile (Xvfb drops user monitors when its last client leaves).
struct TestMonitor {
    QString name;
    QRect rect;
    bool primary = false;
    bool takesOutput = false;
};
class ScopedMonitors {
public:
    explicit ScopedMonitors(std::vector<TestMonitor> monitors);
    ~ScopedMonitors();
    bool ok() const { return ok_; }

private:
    std::vector<TestMonitor> monitors_;
    bool ok_ = true;
};

} // namespace kestrow::test
