/*
 * Captures one display on a worker queue and pushes the converted pictures to the frame sink, with
 * sound if asked for. On X11, start() submits capture(), which picks the display, reports its
 * geometry and then stays in run() until stop() or until the display goes away. The worker reports
 * results and errors by tasks posted to the main thread; in the other direction, Shared carries
 * the stop and pointer flags. A Wayland session takes a separate path from start().
 */
#include "ScreenCapturer.h"

#include "core/MainThread.h"
#include "PictureConverter.h"
#include "PictureSchedule.h"
#include "WaylandScreenCapture.h"
#include "core/Log.h"
#include "platform/DesktopSession.h"
#include "platform/PulseMonitorCapture.h"
#include "platform/X11ScreenGrabber.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrow {
namespace {

using namespace std::chrono;

// How long the loop sleeps at most while the pointer is left out: the display list is checked
// this often.
constexpr int idleWaitMs = 500;
// The pointer is looked at this often while it is drawn in (moving it damages nothing).
constexpr int pointerWaitMs = 16;

CaptureError systemError(const x11::GrabError& error)
{
    return {QStringLiteral("x11"), error.code, error.text};
}

// Code 2 has its own text; other codes, such as 1 for a display list that could not be read, get
// the generic sentence with the number filled in.
CaptureError kestrowError(int code)
{
    if (code == 2)
        return {QStringLiteral("kestrow"), 2, QStringLiteral("No display found to share.")};
    // An error without a text of its own reads as the system's generic one.
    return {QStringLiteral("kestrow"), code,
            QStringLiteral("The operation couldn’t be completed. (kestrow error %1.)").arg(code)};
}

} // namespace

// What the capture thread and the main thread share.
struct ScreenCapturer::Shared {
    std::atomic<bool> stopping{false};
    std::atomic<bool> cursorInVideo{true};
    // Non-blocking, so neither wake() nor the loop's read can hang. If it could not be created,
    // the loop still sees the flags once its timed wait ends.
    int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    // The capture task holds a reference of its own, so the descriptor stays open until both sides
    // have let go.
    ~Shared()
    {
        if (wakeFd >= 0)
            close(wakeFd);
    }
    // Set the flag before calling this, or the loop could wake, find nothing new and sleep again.
    // Several wakes before one read merge into one.
    void wake() const
    {
        const std::uint64_t one = 1;
        if (wakeFd >= 0)
            [[maybe_unused]] auto written = write(wakeFd, &one, sizeof one);
    }
};

ScreenCapturer::ScreenCapturer(std::shared_ptr<VideoFrameSink> source)
    : FramePusher(std::move(source))
{
}

// The capture task uses `this`, so it has to be finished before the members go.
ScreenCapturer::~ScreenCapturer() { stop(); }

void ScreenCapturer::start(std::function<void(const CaptureResult&)> done)
{
    // A repeated call is ignored, and its `done` is not called.
    if (state_ == State::starting || state_ == State::running)
        return;
    state_ = State::starting;
    if (platform::currentDesktopSession() == platform::DesktopSession::wayland)
        return startOnWayland(std::move(done));
    shared_ = std::make_shared<Shared>();
    shared_->cursorInVideo = cursorInVideo_;
    // The settings are copied here, so the capture thread does not read members the main thread
    // may change; later changes wait for the next start.
    Request request{maxLongSide, displayID, onAudio, std::move(done)};
    queue_.submit([this, shared = shared_, request = std::move(request)]() mutable {
        capture(shared, std::move(request));
    });
}

void ScreenCapturer::stop()
{
    stopRepeating();
    if (shared_) {
        shared_->stopping = true;
        shared_->wake();
    }
    // The capture thread notices at once; after this no picture leaves it any more.
    queue_.drain();
    // Sound is let go only after the drain, because the capture task is what sets audio_.
    wayland_.reset();
    if (audio_) {
        audio_->stop();
        audio_.reset();
    }
    shared_.reset();
    if (state_ != State::created)
        state_ = State::stopped;
}

void ScreenCapturer::setCursorInVideo(bool on)
{
    if (on == cursorInVideo_)
        return;
    cursorInVideo_ = on;
    if (shared_) {
        // Set before the wake, so a loop sleeping its 500 ms takes up the change at once.
        shared_->cursorInVideo = on;
        shared_->wake();
    }
    if (wayland_)
        return wayland_->setCursorInVideo(on);
    if (state_ == State::running)
        klog(on ? QStringLiteral("host: pointer drawn in the picture")
                : QStringLiteral("host: pointer left out of the picture"));
}

void ScreenCapturer::finishStart(const CaptureResult& result,
                                 const std::function<void(const CaptureResult&)>& done)
{
    // Posted because state_ belongs to the main thread. A failed start goes back to created, from
    // where start() may be called again. In state stopped, the result changes no state, but `done`
    // still gets it.
    postToMain(alive_, [this, result, done] {
        if (state_ == State::starting) {
            if (std::holds_alternative<ScreenGeometry>(result)) {
                state_ = State::running;
                startRepeating();
            } else {
                state_ = State::created;
            }
        }
        if (done)
            done(result);
    });
}

void ScreenCapturer::stoppedByItself(const CaptureError& error)
{
    // This changes no state itself; onStopped is looked up when the task runs.
    postToMain(alive_, [this, error] {
        if (onStopped)
            onStopped(error);
    });
}

void ScreenCapturer::startSound(const std::function<void(const AudioSampleBuffer&)>& handler)
{
    auto audio = std::make_unique<pulse::MonitorCapture>();
    const QString failure = audio->start([handler](const float* samples, std::size_t frames, int rate, int channels) {
        AudioSampleBuffer buffer;
        buffer.sampleRate = rate;
        buffer.channels = channels;
        // Copied into the buffer's own storage: 480 frames in 2 channels make 960 samples.
        buffer.samples.assign(samples, samples + frames * std::size_t(channels));
        handler(buffer);
    });
    // The screen is shared without sound rather than not at all.
    if (failure.isEmpty())
        audio_ = std::move(audio);
    else
        klog("host: sound capture failed: " + failure);
}

void ScreenCapturer::capture(const std::shared_ptr<Shared>& shared, Request request)
{
    x11::DisplayPtr display = x11::openDisplay();
    if (!display)
        return finishStart(systemError(x11::ScreenGrabber::error(x11::ScreenGrabber::cannotConnect)),
                           request.done);
    const auto displays = x11::listDisplays(display.get());
    if (!displays)
        return finishStart(kestrowError(1), request.done);
    if (displays->empty())
        return finishStart(kestrowError(2), request.done);

    // A requested display is matched by id, otherwise the main one is taken; when neither is
    // found, the first in the list serves. The pointer is into `displays`, which must stay
    // unchanged until the end.
    const x11::DisplayInfo* target = nullptr;
    for (const auto& info : *displays) {
        if (request.displayID ? info.id == *request.displayID : info.isMain) {
            target = &info;
            break;
        }
    }
    if (!target)
        target = &displays->front();
    const QSize size = captureSize(target->rootRect.width(), target->rootRect.height(), request.maxLongSide);
    // captureSize() rounds sides down to even numbers, so a display 1 pixel wide comes out 0 wide
    // and is refused here.
    if (size.isEmpty())
        return finishStart(kestrowError(2), request.done);

    auto created = x11::ScreenGrabber::create(std::move(display), *target);
    if (auto* error = std::get_if<x11::GrabError>(&created))
        return finishStart(systemError(*error), request.done);
    auto& grabber = *std::get<std::unique_ptr<x11::ScreenGrabber>>(created);

    if (request.onAudio)
        startSound(request.onAudio);

    // Reported before run(), which returns only when the capture ends.
    finishStart(ScreenGeometry{QRectF(target->bounds), size.width(), size.height()}, request.done);
    run(*shared, grabber, size.width(), size.height());
}

void ScreenCapturer::run(Shared& shared, x11::ScreenGrabber& grabber, int width, int height)
{
    PictureConverter converter(QSize(width, height));
    std::vector<PictureConverter::Rows> changedRows;
    PictureSchedule schedule(duration_cast<steady_clock::duration>(duration<double>(1.0 / maxPicturesPerSecond)));
    bool changed = true; // the first picture goes out at once
    // When the changes the next picture shows were first and last seen: the schedule keeps its
    // phase in step with a screen that changes at its own rate.
    auto firstChange = steady_clock::now(), lastChange = firstChange;
    while (!shared.stopping) {
        // Read once per turn, so that update() and grab() agree about the pointer even if the flag
        // changes in between.
        const bool withCursor = shared.cursorInVideo;
        const auto changes = grabber.update(withCursor);
        if (changes.displayGone) {
            stoppedByItself(systemError(x11::ScreenGrabber::error(x11::ScreenGrabber::displayGone)));
            return;
        }
        // Taken after update(), so the change times are never later than the `now` given to the
        // schedule.
        auto now = steady_clock::now();
        if (changes.picture) {
            // Only the first change since the last picture sets this. With changes at 3 and 9 ms
            // and a picture at 16 ms, the wait is 13 ms and the spread 6 ms.
            if (!changed)
                firstChange = now;
            lastChange = now;
            changed = true;
        }
        if (changed && schedule.due(now)) {
            changed = false;
            schedule.taken(now, firstChange, lastChange);
            if (const auto picture = grabber.grab(withCursor)) {
                changedRows.clear();
                for (const auto& rows : picture->changed)
                    changedRows.push_back({rows.top, rows.bottom});
                const VideoFrame frame = converter.convert(picture->bgrx, picture->stride, picture->width,
                                                           picture->height, &changedRows);
                // stop() may have come during the grab or the conversion; the finished picture is
                // then dropped.
                if (frame.isValid() && !shared.stopping)
                    push(frame, true);
            }
            // Grabbing and converting took time. With the next slot 16 ms after the old `now` and
            // 5 ms spent, the wait must be 11 ms, not 16.
            now = steady_clock::now();
        }
        // Events already taken off the connection no longer make its descriptor readable, so
        // sleeping now could leave them waiting.
        if (grabber.eventsQueued())
            continue;
        nanoseconds wait = milliseconds(withCursor ? pointerWaitMs : idleWaitMs);
        // A pending change shortens the sleep to its slot: 5 ms ahead waits 5 ms, and a slot
        // already past gives 0 instead of a negative time.
        if (changed)
            wait = std::clamp(duration_cast<nanoseconds>(schedule.next() - now), nanoseconds(0), wait);
        const timespec timeout{time_t(wait.count() / 1'000'000'000), long(wait.count() % 1'000'000'000)};
        pollfd fds[2] = {{grabber.connectionFd(), POLLIN, 0}, {shared.wakeFd, POLLIN, 0}};
        // Reading sets the counter back to zero; left unread, it would make each later ppoll()
        // return at once and the loop spin.
        if (ppoll(fds, 2, &timeout, nullptr) > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = read(shared.wakeFd, &count, sizeof count);
        }
    }
}

} // namespace kestrow
