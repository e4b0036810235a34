#include "ScreenCapturer.h"

#include "WaylandScreenCapture.h"
#include "platform/PulseMonitorCapture.h"

namespace kestrow {

// The Wayland path of start(): the portal and PipeWire stand in for the X11 capture thread; the
// sound comes from PulseAudio's API as on X11 (PipeWire serves it on these desktops).
void ScreenCapturer::startOnWayland(std::function<void(const CaptureResult&)> done)
{
    WaylandScreenCapture::Request request;
    request.maxLongSide = maxLongSide;
    request.cursorInVideo = cursorInVideo_;
    request.displayID = displayID;
    request.furtherDisplays = furtherDisplays;
    request.push = [this](const VideoFrame& frame) { push(frame, true); };
    request.done = [this, done = std::move(done), onAudio = onAudio](const CaptureResult& result) {
        if (state_ == State::starting) {
            if (std::holds_alternative<ScreenGeometry>(result)) {
                state_ = State::running;
                if (onAudio)
                    startSound(onAudio);
                startRepeating();
            } else {
                state_ = State::created; // the refused session is dropped by the next start or stop
            }
        }
        if (done)
            done(result);
    };
    request.stopped = [this](const CaptureError& error) {
        if (onStopped)
            onStopped(error);
    };
    wayland_ = std::make_unique<WaylandScreenCapture>(std::move(request));
    wayland_->start();
}

std::optional<pipewire::PointerShape> ScreenCapturer::pointerShape() const
{
    return wayland_ ? wayland_->pointer() : std::nullopt;
}

} // namespace kestrow
