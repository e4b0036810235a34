#pragma once
#include "FrameSource.h"
#include "core/VideoFrame.h"
#include "platform/PipeWireVideoStream.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrow {
namespace portal {
class ScreenCastSession;
struct ScreenCastGrant;
struct ScreenCastStream;
}
class FurtherStreamsWatch;
struct FurtherStreams;

// Captures one display of a Wayland desktop: the screen-cast portal lets the user (or a restore
// token) choose it and hands out a PipeWire stream, whose pictures are scaled and converted to
// NV12 as on X11. The main display's capture may ask for further monitors in the same dialog;
// a further display's capture (one with a display number) reads the stream of that number
// among them. Main thread, except `push`, which runs on PipeWire's thread.
class WaylandScreenCapture {
public:
    struct Request {
        int maxLongSide = 2560;
        bool cursorInVideo = true;
        std::optional<std::uint32_t> displayID; // none: the main display; n: the n-th further one
        std::size_t furtherDisplays = 0;        // of the main display: how many more to ask for
        std::function<void(const VideoFrame&)> push;
        std::function<void(const CaptureResult&)> done;
        std::function<void(const CaptureError&)> stopped;
    };

    explicit WaylandScreenCapture(Request request);
    ~WaylandScreenCapture();
    WaylandScreenCapture(const WaylandScreenCapture&) = delete;
    WaylandScreenCapture& operator=(const WaylandScreenCapture&) = delete;

    void start();
    // The portal fixes the pointer mode for a session: a change while sharing starts a session
    // with the other mode, which takes over once it streams (failures are logged).
    void setCursorInVideo(bool on);
    // The pointer as the stream's metadata last described it, while it is left out of the
    // picture (nothing before the first, or when the portal offers no metadata). Any thread.
    std::optional<pipewire::PointerShape> pointer() const;

private:
    struct Reader;
    std::uint32_t cursorMode() const; // the portal's mode for request_.cursorInVideo
    void ask(bool first);
    void granted(const portal::ScreenCastGrant& grant, bool first, std::uint32_t mode);
    // Reads `shared` from `pipewire`; done is reported for its first format unless `reported`.
    std::shared_ptr<Reader> open(const std::shared_ptr<wayland::UniqueFd>& pipewire,
                                 const portal::ScreenCastStream& shared, bool reported, QString& error);
    void follow(const FurtherStreams* streams); // a further display's
    void publish(portal::ScreenCastSession* session, const portal::ScreenCastGrant& grant, std::size_t main);

    Request request_;
    std::uint32_t mode_ = 0; // of the session streaming now
    std::unique_ptr<portal::ScreenCastSession> session_;
    std::unique_ptr<portal::ScreenCastSession> switching_; // asked for with the other mode
    std::shared_ptr<Reader> reader_;
    std::unique_ptr<FurtherStreamsWatch> watch_; // a further display's
    bool failed_ = false;                         // a further display's start, reported
    int following_ = 0;                           // a further display's latest session
    bool followed_ = false;                       // a further display's stream, opened once
    struct Pointer {
        std::mutex mutex;
        std::optional<pipewire::PointerShape> shape; // guarded by mutex
    };
    std::shared_ptr<Pointer> pointer_ = std::make_shared<Pointer>();
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace kestrow
