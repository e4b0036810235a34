#include "X11ScreenGrabber.h"

#include "X11ShmImage.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace kestrow::x11 {
namespace {

// Monitors come and go without an event: the list is read again this often.
constexpr auto monitorCheckInterval = std::chrono::milliseconds(500);

} // namespace

GrabError ScreenGrabber::error(ErrorCode code, const QString& detail)
{
    switch (code) {
    case cannotConnect:
        return {code, QStringLiteral("Cannot connect to the X display.")};
    case missingExtension:
        return {code, QStringLiteral("The X server lacks the %1 extension.").arg(detail)};
    case unsupportedPixels:
        return {code, QStringLiteral("The screen’s pixel format is not supported.")};
    case noSharedMemory:
        return {code, QStringLiteral("The X server cannot share memory with Kestrow.")};
    case displayGone:
        return {code, QStringLiteral("The display is no longer available.")};
    }
    return {code, {}};
}

std::variant<std::unique_ptr<ScreenGrabber>, GrabError> ScreenGrabber::create(DisplayPtr display,
                                                                               const DisplayInfo& target)
{
    if (!display)
        return error(cannotConnect);
    Display* dpy = display.get();
    int damageError = 0, fixesError = 0, major = 0, minor = 0;
    std::unique_ptr<ScreenGrabber> grabber(new ScreenGrabber);
    if (!XShmQueryExtension(dpy))
        return error(missingExtension, QStringLiteral("MIT-SHM"));
    if (!XDamageQueryExtension(dpy, &grabber->damageEvent_, &damageError))
        return error(missingExtension, QStringLiteral("DAMAGE"));
    if (!XFixesQueryExtension(dpy, &grabber->fixesEvent_, &fixesError))
        return error(missingExtension, QStringLiteral("XFIXES"));
    // XFIXES answers requests only after the version exchange.
    XFixesQueryVersion(dpy, &major, &minor);
    if (!ShmImage::pixelsAreBgrx(dpy))
        return error(unsupportedPixels);

    grabber->display_ = std::move(display);
    grabber->id_ = target.id;
    if (!grabber->watchRect(target.rootRect))
        return error(grabber->rect_.isEmpty() ? displayGone : noSharedMemory);

    const Window root = DefaultRootWindow(dpy);
    grabber->damage_ = XDamageCreate(dpy, root, XDamageReportNonEmpty);
    grabber->parts_ = XFixesCreateRegion(dpy, nullptr, 0);
    XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
    int randrError = 0;
    if (XRRQueryExtension(dpy, &grabber->randrEvent_, &randrError))
        XRRSelectInput(dpy, root, RRScreenChangeNotifyMask);
    else
        grabber->randrEvent_ = -1;
    grabber->cursor_ = readCursorImage(dpy);
    if (grabber->cursor_)
        grabber->cursorSerial_ = grabber->cursor_->serial;
    grabber->nextMonitorCheck_ = std::chrono::steady_clock::now() + monitorCheckInterval;
    XSync(dpy, False);
    return grabber;
}

ScreenGrabber::~ScreenGrabber()
{
    if (!display_)
        return;
    image_.reset();
    if (damage_)
        XDamageDestroy(display_.get(), damage_);
    if (parts_)
        XFixesDestroyRegion(display_.get(), parts_);
    XSync(display_.get(), False);
}

bool ScreenGrabber::watchRect(const QRect& rootRect)
{
    Display* dpy = display_.get();
    const QRect screen(0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy)));
    const QRect rect = rootRect.intersected(screen);
    rect_ = rect;
    if (rect.isEmpty())
        return false;
    if (image_ && image_->width() == rect.width() && image_->height() == rect.height())
        return true;
    image_.reset();
    image_ = ShmImage::create(dpy, rect.width(), rect.height());
    return image_ != nullptr;
}

int ScreenGrabber::connectionFd() const { return ConnectionNumber(display_.get()); }

bool ScreenGrabber::eventsQueued() const { return XEventsQueued(display_.get(), QueuedAlready) > 0; }

void ScreenGrabber::checkMonitor(Changes& changes)
{
    const auto now = std::chrono::steady_clock::now();
    if (now < nextMonitorCheck_)
        return;
    nextMonitorCheck_ = now + monitorCheckInterval;
    const auto list = listDisplays(display_.get());
    if (!list)
        return;
    for (const auto& info : *list) {
        if (info.id != id_)
            continue;
        const QRect before = rect_;
        if (!watchRect(info.rootRect)) {
            changes.displayGone = true;
            return;
        }
        if (rect_ != before)
            changes.picture = true;
        return;
    }
    changes.displayGone = true;
}

bool ScreenGrabber::cursorVisibleOn(const QPoint& position)
{
    if (!cursor_)
        return false;
    const QRect area(position.x() - cursor_->hotX, position.y() - cursor_->hotY, cursor_->width,
                     cursor_->height);
    return area.intersects(rect_);
}

ScreenGrabber::Changes ScreenGrabber::update(bool withCursor)
{
    Display* dpy = display_.get();
    Changes changes;
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == damageEvent_ + XDamageNotify) {
            XDamageSubtract(dpy, damage_, None, parts_);
            int count = 0;
            XPtr<XRectangle> rects(XFixesFetchRegion(dpy, parts_, &count));
            for (int i = 0; i < count && !changes.picture; ++i) {
                const XRectangle& r = rects.get()[i];
                changes.picture = QRect(r.x, r.y, r.width, r.height).intersects(rect_);
            }
        } else if (event.type == fixesEvent_ + XFixesCursorNotify) {
            cursorSerial_ = reinterpret_cast<XFixesCursorNotifyEvent&>(event).cursor_serial;
        } else if (randrEvent_ >= 0 && event.type == randrEvent_ + RRScreenChangeNotify) {
            // Xlib's idea of the screen size changes only here; the monitors are read again now.
            XRRUpdateConfiguration(&event);
            nextMonitorCheck_ = {};
        }
    }
    checkMonitor(changes);
    if (changes.displayGone)
        return changes;

    bool show = false;
    QPoint at;
    if (withCursor) {
        if (!cursor_ || cursor_->serial != cursorSerial_) {
            cursor_ = readCursorImage(dpy);
            if (cursor_)
                cursorSerial_ = cursor_->serial;
        }
        if (const auto position = pointerPosition(dpy)) {
            at = *position;
            show = cursorVisibleOn(at);
        }
    }
    if (show != cursorDrawn_ || (show && (at != cursorDrawnAt_ || cursorSerial_ != cursorDrawnSerial_)))
        changes.picture = true;
    return changes;
}

std::optional<ScreenGrabber::Picture> ScreenGrabber::grab(bool withCursor)
{
    if (!image_ || !image_->grab(rect_.x(), rect_.y()))
        return std::nullopt;
    cursorDrawn_ = false;
    if (withCursor && cursor_) {
        if (const auto position = pointerPosition(display_.get()); position && cursorVisibleOn(*position)) {
            drawCursor(*cursor_, position->x() - rect_.x(), position->y() - rect_.y(), image_->data(),
                       image_->stride(), image_->width(), image_->height());
            cursorDrawn_ = true;
            cursorDrawnAt_ = *position;
            cursorDrawnSerial_ = cursor_->serial;
        }
    }
    return Picture{image_->data(), image_->stride(), image_->width(), image_->height()};
}

} // namespace kestrow::x11
