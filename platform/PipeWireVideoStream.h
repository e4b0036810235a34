#pragma once
#include "WaylandHandles.h"

#include <QPoint>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kestrow::pipewire {

// One picture of the stream: 32-bit pixels in memory order B, G, R, X.
struct Picture {
    const std::uint8_t* bgrx = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

// The pointer as the stream's cursor metadata describes it (portal cursor mode "metadata").
struct PointerShape {
    QPoint position;    // of the hot spot, in the stream's pixels
    bool visible = true;
    int width = 0;      // the image; 0 when the metadata carried none (the last one stays)
    int height = 0;
    QPoint hotSpot;
    std::vector<std::uint32_t> argb; // premultiplied ARGB, row by row
};

// Reads one video node (a screen-cast stream) over a PipeWire connection handed out by the
// portal, on a thread of its own ("kestrow.capture"). Every callback runs on that thread.
class VideoStream {
public:
    struct Callbacks {
        std::function<void(QSize)> onFormat;          // the picture size agreed, also when it changes
        std::function<void(const Picture&)> onPicture; // a new picture; valid during the call only
        std::function<void(const QString&)> onEnded;   // the stream or the connection went away
        std::function<void(const PointerShape&)> onPointer; // the pointer moved or changed shape
    };

    // Nothing, with `error` set, when the connection or the stream cannot be set up.
    static std::unique_ptr<VideoStream> open(wayland::UniqueFd pipewire, std::uint32_t node, Callbacks callbacks,
                                             QString& error);
    ~VideoStream();
    VideoStream(const VideoStream&) = delete;
    VideoStream& operator=(const VideoStream&) = delete;

private:
    VideoStream() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrow::pipewire
