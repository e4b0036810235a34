/*
 * Reads and sets the desktop clipboard through Qt, while changes are counted from XFixes events on
 * a separate X connection, or from Qt's own signal when that is not available. The watch is set up
 * once, in the constructor, so the first call of shared() must come after the QGuiApplication
 * exists; otherwise the count stays 0 for good.
 */
#include "Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace kestrow::platform {
namespace {

// Null when there is no application or it is not a graphical one; callers check for that.
QClipboard* systemClipboard()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

} // namespace

Clipboard& Clipboard::shared()
{
    static Clipboard clipboard;
    return clipboard;
}

Clipboard::Clipboard()
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard)
        return;
    display_ = x11::openDisplay();
    int eventBase = 0, errorBase = 0;
    if (display_ && XFixesQueryExtension(display_.get(), &eventBase, &errorBase)) {
        Display* display = display_.get();
        // The server assigns extension event numbers at run time, so the number to compare with
        // must be computed from the base.
        selectionEvent_ = eventBase + XFixesSelectionNotify;
        XFixesSelectSelectionInput(display, DefaultRootWindow(display), XInternAtom(display, "CLIPBOARD", False),
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
                                       | XFixesSelectionClientCloseNotifyMask);
        // Without the flush the request could stay in Xlib's buffer, and no event would ever
        // arrive to wake the notifier.
        XFlush(display);
        notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drainEvents(); });
        return;
    }
    // No X server (another platform): the application's own clipboard tells of its changes.
    display_.reset();
    QObject::connect(clipboard, &QClipboard::dataChanged, clipboard, [this] { ++count_; });
}

Clipboard::~Clipboard() = default;

void Clipboard::drainEvents()
{
    Display* display = display_.get();
    // One wake-up may stand for several events, so the queue is emptied each time.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == selectionEvent_)
            ++count_;
    }
}

std::optional<QString> Clipboard::text() const
{
    QClipboard* clipboard = systemClipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

void Clipboard::setText(const QString& text)
{
    if (QClipboard* clipboard = systemClipboard())
        clipboard->setText(text, QClipboard::Clipboard);
}

} // namespace kestrow::platform
