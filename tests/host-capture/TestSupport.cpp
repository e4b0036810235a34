/*
 * Shared helpers for the capture tests: waiting with the event loop running, keeping captured
 * pictures, checking NV12 colours and setting up monitors. A colour check reads a pixel with
 * yuvAt(), works out the target with expectedYuv() and compares the two with near(). Monitors are
 * made and removed by running the xrandr program, while Xlib is used directly to find an output to
 * attach.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kestrow::test {

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero time-out. Each round handles events for up to about 10 ms and then sleeps 2 ms, so a
    // time-out can overrun slightly.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void RecordingSink::pushFrame(const VideoFrame& frame)
{
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
}

std::size_t RecordingSink::count() const
{
    std::lock_guard lock(mutex_);
    return frames_.size();
}

std::vector<VideoFrame> RecordingSink::frames() const
{
    // Returns a copy of the list, so the caller can walk it without the lock while more pictures
    // arrive.
    std::lock_guard lock(mutex_);
    return frames_;
}

VideoFrame RecordingSink::last() const
{
    std::lock_guard lock(mutex_);
    return frames_.empty() ? VideoFrame{} : frames_.back();
}

Yuv yuvAt(const VideoFrame& frame, int x, int y)
{
    // NV12 stores one U,V byte pair for each 2 x 2 block of pixels. Pixel (5, 3) uses chroma row
    // 1, bytes 4 and 5. Nothing is range-checked, so x and y must lie inside the picture.
    const std::uint8_t* uv = frame.planes[1] + std::size_t(y / 2) * std::size_t(frame.strides[1]) + std::size_t(x / 2) * 2;
    return {frame.planes[0][std::size_t(y) * std::size_t(frame.strides[0]) + std::size_t(x)], uv[0], uv[1]};
}

Yuv expectedYuv(std::uint32_t rgb)
{
    // Integer arithmetic in 1/256 steps, with 128 added for rounding. White gives (235, 128, 128)
    // and red 0xFF0000 gives (82, 91, 240). Division truncates towards zero, so results can be one
    // off other converters; near() allows for that.
    const int r = int(rgb >> 16) & 0xff, g = int(rgb >> 8) & 0xff, b = int(rgb) & 0xff;
    return {16 + (66 * r + 129 * g + 25 * b + 128) / 256, 128 + (-38 * r - 74 * g + 112 * b + 128) / 256,
            128 + (112 * r - 94 * g - 18 * b + 128) / 256};
}

bool near(const Yuv& a, const Yuv& b, int tolerance)
{
    return std::abs(a.y - b.y) <= tolerance && std::abs(a.u - b.u) <= tolerance && std::abs(a.v - b.v) <= tolerance;
}

namespace {

bool xrandr(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("xrandr"), arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The first output's X id in hexadecimal, such as 0x3f for 63, or an empty string without a
// display or outputs.
QString firstOutput()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    QString name;
    if (XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display))) {
        if (resources->noutput > 0)
            name = QStringLiteral("0x%1").arg(resources->outputs[0], 0, 16);
        XRRFreeScreenResources(resources);
    }
    XCloseDisplay(display);
    return name;
}

} // namespace

ScopedMonitors::ScopedMonitors(std::vector<TestMonitor> monitors)
    : monitors_(std::move(monitors))
{
    const QString output = firstOutput();
    bool outputTaken = false;
    // A 1920 x 1080 monitor at the origin becomes 1920/508x1080/285+0+0, with the sizes after the
    // slashes in millimetres.
    for (const auto& m : monitors_) {
        // Physical size: about 96 dots per inch, which nothing here depends on.
        const QString geometry = QStringLiteral("%1/%2x%3/%4+%5+%6")
                                     .arg(m.rect.width())
                                     .arg(m.rect.width() * 254 / 960)
                                     .arg(m.rect.height())
                                     .arg(m.rect.height() * 254 / 960)
                                     .arg(m.rect.x())
                                     .arg(m.rect.y());
        const bool takeOutput = m.takesOutput && !outputTaken && !output.isEmpty();
        outputTaken = outputTaken || takeOutput;
        // xrandr() stands before `&& ok_`, so the remaining monitors are still defined after one
        // has failed.
        ok_ = xrandr({QStringLiteral("--setmonitor"), (m.primary ? QStringLiteral("*") : QString()) + m.name,
                      geometry, takeOutput ? output : QStringLiteral("none")})
            && ok_;
    }
}

ScopedMonitors::~ScopedMonitors()
{
    for (auto it = monitors_.rbegin(); it != monitors_.rend(); ++it)
        xrandr({QStringLiteral("--delmonitor"), it->name});
}

} // namespace kestrow::test
