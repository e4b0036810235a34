#pragma once
#include "FrameSource.h"
#include "core/VideoFrame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {
namespace portal {
class ScreenCastSession;
struct ScreenCastGrant;
}

// Captures one display of a Wayland desktop: the screen-cast portal lets the user (or a restore
// token) choose it and hands out a PipeWire stream, whose pictures are scaled and converted to
// NV12 as on X11. Main thread, except `push`, which runs on PipeWire's thread.
class WaylandScreenCapture {
public:
    struct Request {
        int maxLongSide = 2560;
        bool cursorInVideo = true;
        std::optional<std::uint32_t> displayID; // which restore token to use
        std::function<void(const VideoFrame&)> push;
        std::function<void(const CaptureResult&)> done;
        std::function<void(const CaptureError&)> stopped;
    };

    explicit WaylandScreenCapture(Request request);
    ~WaylandScreenCapture();
    WaylandScreenCapture(const WaylandScreenCapture&) = delete;
    WaylandScreenCapture& operator=(const WaylandScreenCapture&) = delete;

    void start();
    // The portal fixes the pointer mode when sharing is asked for: a change before start() takes
    // effect, a later one is logged as impossible.
    void setCursorInVideo(bool on);

private:
    struct Reader;
    void granted(const portal::ScreenCastGrant& grant);

    Request request_;
    bool cursorFixed_ = false;
    std::unique_ptr<portal::ScreenCastSession> session_;
    std::shared_ptr<Reader> reader_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace kestrow
