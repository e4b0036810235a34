/*
 * Copies one monitor's part of the root window into a shared image and keeps track of which rows
 * are out of date. create() checks the extensions and selects the events. After that update()
 * turns queued events, the monitor list and the pointer into a report of changes and marks rows
 * stale, and grab() reads the stale rows and paints the pointer over them. The two share rect_,
 * staleRows_ and the cursorDrawn fields: grab() records the pointer it painted, and update()
 * compares the present one with that.
 */
#include "X11ScreenGrabber.h"

#include "X11ShmImage.h"

#include <algorithm>

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace kestrow::x11 {
namespace {

// Monitors come and go without an event: the list is read again this often.
constexpr auto monitorCheckInterval = std::chrono::milliseconds(500);

// Adds rows to a list kept sorted and without overlaps.
void addRows(std::vector<ScreenGrabber::Rows>& list, ScreenGrabber::Rows rows)
{
    // Bands that overlap or touch are absorbed into rows, which is placed when the first band
    // beyond it comes up. With {0, 10} and {20, 30} in the list, adding {10, 15} gives {0, 15} and
    // {20, 30}.
    std::vector<ScreenGrabber::Rows> merged;
    bool placed = false;
    for (const auto& band : list) {
        if (band.bottom < rows.top) {
            merged.push_back(band);
        } else if (band.top > rows.bottom) {
            if (!placed)
                merged.push_back(rows), placed = true;
            merged.push_back(band);
        } else {
            rows = {std::min(rows.top, band.top), std::max(rows.bottom, band.bottom)};
        }
    }
    if (!placed)
        merged.push_back(rows);
    list = std::move(merged);
}

} // namespace

// The detail is used only for missingExtension, where it names the extension.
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
    // The event bases stored by these queries are what update() adds the event numbers to when it
    // tells the events apart.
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
    // watchRect fails for two reasons, and rect_, set before it returns, tells them apart.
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
    // The image detaches through this connection, so it goes while the display is still open.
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
    // The X server refuses to read outside the root window, so a monitor reaching past it is cut
    // down.
    const QRect rect = rootRect.intersected(screen);
    rect_ = rect;
    markAll();
    if (rect.isEmpty())
        return false;
    // A monitor that only moved keeps its image, as grabRows takes the position with each call.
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
    // Having no list says nothing about the monitor, so the next check tries again.
    if (!list)
        return;
    for (const auto& info : *list) {
        if (info.id != id_)
            continue;
        const QRect before = rect_;
        // An empty rectangle, or no shared image for the new size, ends in displayGone just like
        // an unlisted monitor.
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
    // The image hangs from its hot spot: position (100, 50) with hot spot (4, 4) puts its corner
    // at (96, 46).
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
            // Subtracting moves the gathered damage into parts_ and re-arms the report:
            // XDamageReportNonEmpty sends nothing more until the damage has been emptied.
            XDamageSubtract(dpy, damage_, None, parts_);
            int count = 0;
            XPtr<XRectangle> rects(XFixesFetchRegion(dpy, parts_, &count));
            for (int i = 0; i < count; ++i) {
                const XRectangle& r = rects.get()[i];
                const QRect part = QRect(r.x, r.y, r.width, r.height).intersected(rect_);
                if (part.isEmpty())
                    continue;
                changes.picture = true;
                // QRect::bottom() is the last row inside, hence the + 1. With rect_ starting at y
                // 1080, damage of 30 rows from y 1070 is cut to 1080..1099 and marks picture rows
                // [0, 20).
                markRows(part.top() - rect_.y(), part.bottom() + 1 - rect_.y());
            }
        } else if (event.type == fixesEvent_ + XFixesCursorNotify) {
            // Only the serial is noted; the shape is fetched below if the pointer is wanted, once
            // however many changes were queued.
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
            // The shape may have changed again since the event, so the serial comes from the image
            // just read.
            if (cursor_)
                cursorSerial_ = cursor_->serial;
        }
        if (const auto position = pointerPosition(dpy)) {
            at = *position;
            show = cursorVisibleOn(at);
        }
    }
    // Without withCursor, show stays false, so a pointer left in the last picture still counts as
    // a change and the next grab can remove it.
    if (show != cursorDrawn_ || (show && (at != cursorDrawnAt_ || cursorSerial_ != cursorDrawnSerial_)))
        changes.picture = true;
    return changes;
}

void ScreenGrabber::markRows(int top, int bottom)
{
    const int rows = int(staleRows_.size());
    top = std::clamp(top, 0, rows);
    bottom = std::clamp(bottom, top, rows);
    std::fill(staleRows_.begin() + top, staleRows_.begin() + bottom, std::uint8_t(1));
}

void ScreenGrabber::markAll()
{
    staleRows_.assign(std::size_t(std::max(rect_.height(), 0)), 1);
}

std::optional<ScreenGrabber::Picture> ScreenGrabber::grab(bool withCursor)
{
    // The image is missing after a failed watchRect; the size check keeps the row loops inside
    // staleRows_.
    if (!image_ || int(staleRows_.size()) != image_->height())
        return std::nullopt;
    Picture picture{image_->data(), image_->stride(), image_->width(), image_->height(), {}};
    // Rows a little apart are read in one request: a round trip costs more than a few rows.
    constexpr int joinGap = 16;
    const int rows = image_->height();
    for (int y = 0; y < rows;) {
        if (!staleRows_[std::size_t(y)]) {
            ++y;
            continue;
        }
        int end = y + 1, lastStale = y;
        // lastStale moves on with each stale row found, and the search ends once 16 rows past it
        // have been looked at. Stale rows 0 and 16 share the band {0, 17}, while 0 and 17 make two
        // bands.
        while (end < rows && end - lastStale <= joinGap) {
            if (staleRows_[std::size_t(end)])
                lastStale = end;
            ++end;
        }
        picture.changed.push_back({y, lastStale + 1});
        y = lastStale + 1;
    }
    for (const Rows& band : picture.changed) {
        if (!image_->grabRows(rect_.x(), rect_.y(), band.top, band.bottom - band.top)) {
            markAll(); // some rows may hold a half-written band
            return std::nullopt;
        }
    }
    // Cleared only once all bands have been read, and before the pointer's rows are marked below,
    // as those must stay stale for the next grab.
    std::fill(staleRows_.begin(), staleRows_.end(), std::uint8_t(0));
    cursorDrawn_ = false;
    if (withCursor && cursor_) {
        if (const auto position = pointerPosition(display_.get()); position && cursorVisibleOn(*position)) {
            const int x = position->x() - rect_.x(), y = position->y() - rect_.y();
            drawCursor(*cursor_, x, y, image_->data(), image_->stride(), image_->width(), image_->height());
            cursorDrawn_ = true;
            cursorDrawnAt_ = *position;
            cursorDrawnSerial_ = cursor_->serial;
            // Changed in this picture, and read again next time so the pointer leaves no trace.
            const int top = std::clamp(y - cursor_->hotY, 0, rows);
            // A pointer partly outside is clipped: with 1080 rows, y 1075, hot spot 4 and height
            // 24 give rows [1071, 1080).
            const int bottom = std::clamp(y - cursor_->hotY + cursor_->height, top, rows);
            if (bottom > top) {
                markRows(top, bottom);
                addRows(picture.changed, {top, bottom});
            }
        }
    }
    return picture;
}

} // namespace kestrow::x11
