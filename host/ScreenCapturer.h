#pragma once
#include "FramePusher.h"
#include "FrameSource.h"
#include "SoundFormat.h"
#include "core/SerialQueue.h"
#include "platform/PipeWireVideoStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {
namespace pulse {
class MonitorCapture;
}
namespace x11 {
class ScreenGrabber;
}
class WaylandScreenCapture;

// Captures one display (an XRandR monitor) into its video track: a picture whenever the screen
// changed, at most 60 a second, scaled once to at most maxLongSide pixels on the long side and
// converted to NV12; optionally also the computer's sound. In a Wayland session the display
// comes from the screen-cast portal and PipeWire instead (WaylandScreenCapture).
class ScreenCapturer final : public FramePusher, public FrameSource {
public:
    explicit ScreenCapturer(std::shared_ptr<VideoFrameSink> source);
    ~ScreenCapturer() override;

    void start(std::function<void(const CaptureResult&)> done) override;
    void stop() override;
    // Draws the pointer into the picture or leaves it out; also while the capture is starting.
    void setCursorInVideo(bool on);
    bool cursorInVideo() const { return cursorInVideo_; }
    // In a Wayland session, while the pointer is left out of the picture: its image, hot spot
    // and position (in the display's pixels) as the compositor describes them. Nothing on X11.
    std::optional<pipewire::PointerShape> pointerShape() const;

    // Called on the main thread when the capture stops by itself (the display went away).
    std::function<void(const std::optional<CaptureError>&)> onStopped;
    int maxLongSide = 2560;
    // The monitor to capture (its name atom, as the display list gives it); none: the main one.
    // In a Wayland session, n is the n-th display shared beside the main one.
    std::optional<std::uint32_t> displayID;
    // In a Wayland session, of the main display: how many displays beside it the session shows
    // (asked for in the same portal dialog).
    std::size_t furtherDisplays = 0;
    // When set before start(), the sound of the default output is captured too and every
    // buffer handed here, on the sound capture's thread ("kestrow.capture.audio").
    std::function<void(const AudioSampleBuffer&)> onAudio;

    static constexpr int maxPicturesPerSecond = 60;

private:
    struct Shared;
    struct Request {
        int maxLongSide = 0;
        std::optional<std::uint32_t> displayID;
        std::function<void(const AudioSampleBuffer&)> onAudio;
        std::function<void(const CaptureResult&)> done;
    };
    enum class State { created, starting, running, stopped };

    void capture(const std::shared_ptr<Shared>& shared, Request request); // on queue_
    void run(Shared& shared, x11::ScreenGrabber& grabber, int width, int height);
    void finishStart(const CaptureResult& result, const std::function<void(const CaptureResult&)>& done);
    void stoppedByItself(const CaptureError& error);
    void startOnWayland(std::function<void(const CaptureResult&)> done);
    void startSound(const std::function<void(const AudioSampleBuffer&)>& handler);

    State state_ = State::created;
    bool cursorInVideo_ = true;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<pulse::MonitorCapture> audio_; // set on queue_ while starting
    std::unique_ptr<WaylandScreenCapture> wayland_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    SerialQueue queue_{"kestrow.capture"}; // last: its thread ends before the rest goes
};

} // namespace kestrow
