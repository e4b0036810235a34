#pragma once
#include <QRectF>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace kestrow {

// A display as a frame source shares it.
struct ScreenGeometry {
    QRectF bounds;       // global points: origin at the main display's top-left, y downwards
    int pixelWidth = 0;  // size of the pictures sent
    int pixelHeight = 0;

    bool operator==(const ScreenGeometry&) const = default;
};

// Why a capture did not start or stopped. Kestrow's own failures have the domain "kestrow";
// those of the X server or the sound server keep the system's wording.
struct CaptureError {
    QString domain;
    int code = 0;
    QString description;
};

using CaptureResult = std::variant<ScreenGeometry, CaptureError>;

// One shared display feeding one video track.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Begins capturing; `done` is called once, on the main thread.
    virtual void start(std::function<void(const CaptureResult&)> done) = 0;
    // Stops capturing and releases the stream.
    virtual void stop() = 0;
};

} // namespace kestrow
