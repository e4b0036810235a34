#pragma once
#include "WaylandHandles.h"

#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace kestrow::pipewire {

// One picture of the stream: 32-bit pixels in memory order B, G, R, X.
struct Picture {
    const std::uint8_t* bgrx = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

// Reads one video node (a screen-cast stream) over a PipeWire connection handed out by the
// portal, on a thread of its own ("kestrow.capture"). Every callback runs on that thread.
class VideoStream {
public:
    struct Callbacks {
        std::function<void(QSize)> onFormat;          // the picture size agreed, also when it changes
        std::function<void(const Picture&)> onPicture; // a new picture; valid during the call only
        std::function<void(const QString&)> onEnded;   // the stream or the connection went away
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
