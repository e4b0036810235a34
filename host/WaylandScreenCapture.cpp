#include "WaylandScreenCapture.h"

#include "FurtherStreams.h"
#include "PictureConverter.h"
#include "ScreenCastTokens.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "platform/Permissions.h"
#include "platform/PipeWireVideoStream.h"
#include "platform/PortalInputInjector.h"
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
    watch_.reset();
    // The stream's thread ends first, then the portal session, and the further displays' with it.
    if (reader_)
        reader_->stream.reset();
    if (session_ && !request_.displayID)
        furtherStreamsEnded(this);
    session_.reset();
}

// In the picture, or left out of it with its position and image as metadata for a viewer that
// draws it; hidden where the portal offers neither.
std::uint32_t WaylandScreenCapture::cursorMode() const
{
    const std::uint32_t wanted = request_.cursorInVideo ? portal::cursorMode::embedded : portal::cursorMode::metadata;
    return portal::availableCursorModes() & wanted ? wanted : portal::cursorMode::hidden;
}

std::optional<pipewire::PointerShape> WaylandScreenCapture::pointer() const
{
    std::lock_guard lock(pointer_->mutex);
    return pointer_->shape;
}

void WaylandScreenCapture::start()
{
    if (!request_.displayID) {
        ask(true);
        return;
    }
    watch_ = std::make_unique<FurtherStreamsWatch>([this](const FurtherStreams* streams) {
        // Told at once when the main capture has decided: answered from the main loop, as always.
        postToMain(alive_, [this, streams = streams ? std::optional<FurtherStreams>(*streams) : std::nullopt] {
            follow(streams ? &*streams : nullptr);
        });
    });
}

// A further display follows the main display's session: its stream of that number, again on a
// new session, and its end with the main one's.
void WaylandScreenCapture::follow(const FurtherStreams* streams)
{
    const bool started = followed_;
    const std::size_t index = *request_.displayID - 1;
    const int asked = ++following_; // an answer for an earlier session is dropped
    // The earlier session's stream ends now, quietly, before that session closes under it.
    if (reader_)
        reader_->stream.reset();
    reader_.reset();
    if (!streams || index >= streams->streams.size()) {
        const CaptureError error = streamError(streams ? QStringLiteral("That display was not chosen to share.")
                                                       : QStringLiteral("The main display is not shared."));
        if (started && request_.stopped)
            request_.stopped(error);
        else if (!started && request_.done && !std::exchange(failed_, true))
            request_.done(error);
        return;
    }
    if (!streams->session)
        return;
    streams->session->openPipeWire([this, alive = std::weak_ptr<int>(alive_), asked, started,
                                    shared = streams->streams[index]](wayland::UniqueFd fd) {
        // Answered after this capture ended, or after a newer session took over.
        if (!alive.lock() || asked != following_)
            return;
        QString error = QStringLiteral("The screen-cast portal gave no PipeWire connection.");
        reader_ = fd ? open(std::make_shared<wayland::UniqueFd>(std::move(fd)), shared, started, error) : nullptr;
        followed_ = followed_ || (reader_ && reader_->stream);
        if (!reader_ || !reader_->stream) {
            reader_.reset();
            if (started && request_.stopped)
                request_.stopped(streamError(error));
            else if (!started && request_.done && !std::exchange(failed_, true))
                request_.done(streamError(error));
        }
    });
}

void WaylandScreenCapture::publish(portal::ScreenCastSession* session, const portal::ScreenCastGrant& grant,
                                   std::size_t main)
{
    if (request_.displayID)
        return;
    FurtherStreams further{session, {}};
    for (std::size_t i = 0; i < grant.streams.size(); ++i) {
        if (i != main)
            further.streams.push_back(grant.streams[i]);
    }
    furtherStreamsGranted(this, std::move(further));
}

// The portal fixes the pointer mode for the life of a session: a first session, or one more
// with the other mode, which replaces the running one once it streams. The restore token of the
// running one lets the new one start without asking anybody.
void WaylandScreenCapture::ask(bool first)
{
    const std::uint32_t mode = cursorMode();
    // The main display's session carries the input too where the portal offers it, so that
    // pointer positions can name its stream.
    const std::uint32_t devices = !request_.displayID && portal::remoteInputOffered()
        ? portal::deviceType::keyboard | portal::deviceType::pointer
        : 0;
    auto session = std::make_unique<portal::ScreenCastSession>();
    portal::ScreenCastSession* asked = session.get();
    session->onClosed = [this, asked] {
        if (asked == session_.get() && request_.stopped)
            request_.stopped(streamError(QStringLiteral("The screen-cast session was closed.")));
    };
    (first ? session_ : switching_) = std::move(session);
    if (first)
        furtherStreamsAsked(this);
    asked->start(mode, screenCastToken(request_.displayID).value_or(QString()),
                 [this, first, mode, devices](const portal::ScreenCastAnswer& answer) {
                     if (const auto* failure = std::get_if<portal::ScreenCastFailure>(&answer)) {
                         if (failure->refused)
                             platform::noteScreenCastRefused();
                         if (failure->refused && devices)
                             platform::noteRemoteInputRefused();
                         if (!first) {
                             klog("host: could not change pointer capture: " + failure->text);
                             // Dropped later: this runs inside the session being dropped.
                             postToMain(alive_, [this] { switching_.reset(); });
                             return;
                         }
                         klog("host: screen sharing not allowed: " + failure->text);
                         furtherStreamsEnded(this);
                         if (request_.done)
                             request_.done(portalError(*failure));
                         return;
                     }
                     const auto& grant = std::get<portal::ScreenCastGrant>(answer);
                     if (devices && grant.devices != devices) {
                         klog(QStringLiteral("host: the desktop shares the screen but allows no remote control"));
                         platform::noteRemoteInputRefused();
                     }
                     granted(grant, first, mode);
                 },
                 devices, request_.furtherDisplays > 0);
}

std::shared_ptr<WaylandScreenCapture::Reader> WaylandScreenCapture::open(
    const std::shared_ptr<wayland::UniqueFd>& pipewire, const portal::ScreenCastStream& shared, bool reported,
    QString& error)
{
    auto reader = std::make_shared<Reader>();
    reader->maxLongSide = request_.maxLongSide;
    reader->push = request_.push;

    std::weak_ptr<int> alive = alive_;
    std::weak_ptr<Reader> weakReader = reader;
    // done is called once, for the first format of the first stream.
    auto told = std::make_shared<bool>(reported);
    pipewire::VideoStream::Callbacks callbacks;
    callbacks.onFormat = [this, alive, weakReader, shared, told](QSize pixels) {
        const auto reader = weakReader.lock();
        if (!reader)
            return;
        const QSize size = captureSize(pixels.width(), pixels.height(), reader->maxLongSide);
        {
            std::lock_guard lock(reader->mutex);
            if (!reader->converter || reader->converter->output() != size)
                reader->converter.emplace(size);
        }
        if (std::exchange(*told, true))
            return;
        // The portal places and sizes the stream in the compositor's layout, in points: a scaled
        // output has more pixels than that.
        const QRectF bounds(QPointF(shared.position.value_or(QPoint())), QSizeF(shared.size.value_or(pixels)));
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
    // A picture's metadata may move the pointer without a new image: the last image stays.
    callbacks.onPointer = [pointer = pointer_](const pipewire::PointerShape& shape) {
        std::lock_guard lock(pointer->mutex);
        if (shape.width == 0 && pointer->shape && shape.visible) {
            pointer->shape->position = shape.position;
            pointer->shape->visible = true;
        } else {
            pointer->shape = shape;
        }
    };
    callbacks.onEnded = [this, alive, told](const QString& why) {
        postToMain(alive, [this, why, started = *told] {
            if (!started) {
                if (request_.done)
                    request_.done(streamError(why));
            } else if (request_.stopped) {
                request_.stopped(streamError(why));
            }
        });
    };
    wayland::UniqueFd fd(fcntl(pipewire->get(), F_DUPFD_CLOEXEC, 3));
    reader->stream = pipewire::VideoStream::open(std::move(fd), shared.node, std::move(callbacks), error);
    return reader;
}

void WaylandScreenCapture::granted(const portal::ScreenCastGrant& grant, bool first, std::uint32_t mode)
{
    keepScreenCastToken(request_.displayID, grant.restoreToken);
    const std::size_t main = mainStreamIndex(grant.streams);
    QString error;
    auto reader = open(grant.pipewire, grant.streams[main], !first, error);
    if (first) {
        reader_ = reader;
        mode_ = mode;
        if (grant.devices)
            portal::setInputSession(session_.get());
        if (!reader_->stream) {
            furtherStreamsEnded(this);
            if (request_.done)
                request_.done(streamError(error));
            return;
        }
        publish(session_.get(), grant, main);
        return;
    }
    if (!reader->stream) {
        klog("host: could not change pointer capture: " + error);
        postToMain(alive_, [this] { switching_.reset(); });
        return;
    }
    // The old streams' threads end before their session does.
    if (reader_)
        reader_->stream.reset();
    reader_ = reader;
    publish(switching_.get(), grant, main);
    session_ = std::move(switching_);
    mode_ = mode;
    if (grant.devices)
        portal::setInputSession(session_.get());
    if (mode != portal::cursorMode::metadata) {
        std::lock_guard lock(pointer_->mutex);
        pointer_->shape.reset();
    }
    klog(mode == portal::cursorMode::embedded ? QStringLiteral("host: pointer drawn in the picture")
                                              : QStringLiteral("host: pointer left out of the picture"));
    // Changed again meanwhile.
    if (cursorMode() != mode_)
        ask(false);
}

void WaylandScreenCapture::setCursorInVideo(bool on)
{
    request_.cursorInVideo = on;
    // A further display's pointer follows the main display's session.
    if (request_.displayID)
        return;
    // Before the first grant, and while another mode is being switched to, the mode asked for
    // next is taken from request_ anyway.
    if (!reader_ || switching_ || cursorMode() == mode_)
        return;
    ask(false);
}

} // namespace kestrow
