/*
 * Holds the display awake through the session bus's screen saver service or, failing that, through
 * the X server. Each hold is stored under a nonzero handle together with the means that obtained
 * it, so releasing undoes it the same way. The table and the handle counter have no lock, so
 * callers must keep to one thread.
 */
#include "DisplayAwake.h"

#include "X11Handles.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <map>
#include <variant>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace kestrow::platform {
namespace {

// An unresponsive bus must not stall the session's start.
constexpr int callTimeoutMs = 2000;

const QString service = QStringLiteral("org.freedesktop.ScreenSaver");

QDBusMessage screenSaverCall(const QString& method)
{
    return QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/ScreenSaver"), service, method);
}

// Asks the bus itself who owns the name, which does not start the service as a call to it might.
bool screenSaverServiceRuns()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QDBusMessage reply = bus.call(
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"))
            << service,
        QDBus::Block, callTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
           && reply.arguments().constFirst().toBool();
}

// The X server suspends its screen saver for as long as the connection that asked stays open.
struct XSuspension {
    std::shared_ptr<Display> display;
};
using Hold = std::variant<quint32 /* bus cookie */, XSuspension>;

std::map<quint32, Hold>& held()
{
    static std::map<quint32, Hold> holds;
    return holds;
}

quint32 lastHandle = 0;

quint32 remember(Hold hold)
{
    // Zero means failure to callers, so the counter skips it when it wraps: 4294967295 is followed
    // by 1.
    if (++lastHandle == 0)
        ++lastHandle;
    held().emplace(lastHandle, std::move(hold));
    return lastHandle;
}

std::optional<XSuspension> suspendXScreenSaver()
{
    std::shared_ptr<Display> display(x11::openDisplay().release(), x11::DisplayCloser());
    int event = 0, error = 0;
    if (!display || !XScreenSaverQueryExtension(display.get(), &event, &error))
        return std::nullopt;
    XScreenSaverSuspend(display.get(), True);
    // No reply is awaited here, so the request has to be pushed out of Xlib's buffer by hand.
    XFlush(display.get());
    return XSuspension{display};
}

} // namespace

// A service that runs but refuses or times out is not the end: the X server is tried next, and 0
// is returned only when both fail.
quint32 holdDisplayAwake(const QString& why)
{
    if (screenSaverServiceRuns()) {
        const QDBusMessage reply = QDBusConnection::sessionBus().call(
            screenSaverCall(QStringLiteral("Inhibit")) << QStringLiteral("Kestrow") << why, QDBus::Block, callTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            return remember(reply.arguments().constFirst().toUInt());
    }
    if (auto suspension = suspendXScreenSaver())
        return remember(std::move(*suspension));
    return 0;
}

// An unknown handle, 0 included, is ignored, and so is a second release of the same one.
void releaseDisplayAwake(quint32 handle)
{
    const auto found = held().find(handle);
    if (found == held().end())
        return;
    if (const auto* cookie = std::get_if<quint32>(&found->second))
        QDBusConnection::sessionBus().call(screenSaverCall(QStringLiteral("UnInhibit")) << *cookie, QDBus::NoBlock);
    else if (const auto* suspension = std::get_if<XSuspension>(&found->second)) {
        XScreenSaverSuspend(suspension->display.get(), False);
        XFlush(suspension->display.get());
    }
    // Erasing comes last because it destroys the cookie or the X connection that the calls above
    // still use.
    held().erase(found);
}

void declareUserActivity(const QString&)
{
    // The reply is not awaited, so once the service is found the X server is not tried, whatever
    // becomes of the call.
    if (screenSaverServiceRuns()) {
        QDBusConnection::sessionBus().call(screenSaverCall(QStringLiteral("SimulateUserActivity")), QDBus::NoBlock);
        return;
    }
    // A reset is a single event, so this connection need not outlive the block, unlike that of a
    // suspension.
    if (const x11::DisplayPtr display = x11::openDisplay()) {
        XResetScreenSaver(display.get());
        XFlush(display.get());
    }
}

} // namespace kestrow::platform
