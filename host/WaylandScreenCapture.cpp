#include "WaylandScreenCapture.h"

#include "PictureConverter.h"
#include "ScreenCastTokens.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "platform/Permissions.h"
#include "platform/PipeWireVideoStream.h"
#include "platform/ScreenCastPortal.h"

#include <mutex>

#include <fcntl.h>

namespace kestrow {
namespace {

CaptureError portalError(const portal::ScreenCastFailure& failure)
{
    return {QStringLiteral("portal"), failure.refused ? 1 : 2, failure.text};
}

CaptureError streamError(const QString& text)
{
    return {QStringLiteral("pipewire"), 1, text};
}

} // namespace

// The PipeWire side: the stream and the converter its thread uses.
struct WaylandScreenCapture::Reader {
    int maxLongSide = 0;
    std::function<void(const VideoFrame&)> push;
    std::mutex mutex;
    std::optional<PictureConverter> converter; // guarded by mutex
    std::unique_ptr<pipewire::VideoStream> stream;
};

WaylandScreenCapture::WaylandScreenCapture(Request request)
    : request_(std::move(request))
{
}

WaylandScreenCapture::~WaylandScreenCapture()
{
    // The stream's thread ends first, then the portal session.
    if (reader_)
        reader_->stream.reset();
    session_.reset();
}

void WaylandScreenCapture::start()
{
    const std::uint32_t modes = portal::availableCursorModes();
    std::uint32_t cursor = request_.cursorInVideo ? portal::cursorMode::embedded : portal::cursorMode::hidden;
    if (!(modes & cursor))
        cursor = portal::cursorMode::hidden;
    session_ = std::make_unique<portal::ScreenCastSession>();
    session_->onClosed = [this] {
        if (request_.stopped)
            request_.stopped(streamError(QStringLiteral("The screen-cast session was closed.")));
    };
    cursorFixed_ = true;
    session_->start(cursor, screenCastToken(request_.displayID).value_or(QString()),
                    [this](const portal::ScreenCastAnswer& answer) {
                        if (const auto* failure = std::get_if<portal::ScreenCastFailure>(&answer)) {
                            if (failure->refused)
                                platform::noteScreenCastRefused();
                            klog("host: screen sharing not allowed: " + failure->text);
                            if (request_.done)
                                request_.done(portalError(*failure));
                            return;
                        }
                        granted(std::get<portal::ScreenCastGrant>(answer));
                    });
}

void WaylandScreenCapture::granted(const portal::ScreenCastGrant& grant)
{
    keepScreenCastToken(request_.displayID, grant.restoreToken);
    const portal::ScreenCastStream shared = grant.streams.front();
    reader_ = std::make_shared<Reader>();
    reader_->maxLongSide = request_.maxLongSide;
    reader_->push = request_.push;

    std::weak_ptr<int> alive = alive_;
    std::weak_ptr<Reader> weakReader = reader_;
    auto reported = std::make_shared<bool>(false); // done is called once, for the first format
    pipewire::VideoStream::Callbacks callbacks;
    callbacks.onFormat = [this, alive, weakReader, shared, reported](QSize pixels) {
        const auto reader = weakReader.lock();
        if (!reader)
            return;
        const QSize size = captureSize(pixels.width(), pixels.height(), reader->maxLongSide);
        {
            std::lock_guard lock(reader->mutex);
            if (!reader->converter || reader->converter->output() != size)
                reader->converter.emplace(size);
        }
        if (std::exchange(*reported, true))
            return;
        const QRectF bounds(QPointF(shared.position.value_or(QPoint())), QSizeF(pixels));
        postToMain(alive, [this, bounds, size] {
            if (request_.done)
                request_.done(ScreenGeometry{bounds, size.width(), size.height()});
        });
    };
    callbacks.onPicture = [weakReader](const pipewire::Picture& picture) {
        const auto reader = weakReader.lock();
        if (!reader)
            return;
        VideoFrame frame;
        {
            std::lock_guard lock(reader->mutex);
            if (!reader->converter)
                return;
            frame = reader->converter->convert(picture.bgrx, picture.stride, picture.width, picture.height);
        }
        if (frame.isValid() && reader->push)
            reader->push(frame);
    };
    callbacks.onEnded = [this, alive, reported](const QString& why) {
        postToMain(alive, [this, why, started = *reported] {
            if (!started) {
                if (request_.done)
                    request_.done(streamError(why));
            } else if (request_.stopped) {
                request_.stopped(streamError(why));
            }
        });
    };
    QString error;
    wayland::UniqueFd fd(fcntl(grant.pipewire->get(), F_DUPFD_CLOEXEC, 3));
    reader_->stream = pipewire::VideoStream::open(std::move(fd), shared.node, std::move(callbacks), error);
    if (!reader_->stream && request_.done)
        request_.done(streamError(error));
}

void WaylandScreenCapture::setCursorInVideo(bool on)
{
    if (!cursorFixed_) {
        request_.cursorInVideo = on;
        return;
    }
    klog(QStringLiteral("host: could not change pointer capture: the screen-cast portal fixes it when sharing starts"));
}

} // namespace kestrow
