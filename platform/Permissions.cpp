#include "Permissions.h"

#include "DesktopSession.h"
#include "PortalInputInjector.h"
#include "ScreenCastPortal.h"
#include "VirtualInputProtocol.h"
#include "WaylandRegistry.h"

#include <atomic>
#include <wayland-client.h>

#include <QByteArray>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <xcb/xcb.h>

namespace kestrow::platform {
namespace {

struct Disconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

bool hasExtension(xcb_connection_t* connection, const char* name)
{
    const auto cookie = xcb_query_extension(connection, static_cast<uint16_t>(std::strlen(name)), name);
    const std::unique_ptr<xcb_query_extension_reply_t, FreeReply> reply(
        xcb_query_extension_reply(connection, cookie, nullptr));
    return reply && reply->present;
}

// One connection kept for the checks: an X server does not change its extensions while it runs,
// and connecting anew every few seconds costs far more than one round trip. xcb, unlike Xlib,
// reports a lost server as an error instead of ending the process.
struct Probe {
    std::mutex mutex;
    Connection connection;
    QByteArray display;
    Permissions granted;

    Permissions check()
    {
        std::lock_guard lock(mutex);
        const QByteArray wanted = qgetenv("DISPLAY");
        if (connection && (xcb_connection_has_error(connection.get()) || wanted != display))
            connection.reset();
        if (!connection && !open(wanted))
            return {};
        // A round trip shows whether the server is still there.
        const std::unique_ptr<xcb_get_input_focus_reply_t, FreeReply> alive(
            xcb_get_input_focus_reply(connection.get(), xcb_get_input_focus(connection.get()), nullptr));
        if (!alive) {
            connection.reset();
            return {};
        }
        return granted;
    }

    bool open(const QByteArray& wanted)
    {
        if (wanted.isEmpty())
            return false;
        // A busy server now and then drops a new connection at once; the next attempt goes through.
        Connection opened;
        for (int attempt = 0; attempt < 3 && (!opened || xcb_connection_has_error(opened.get())); ++attempt)
            opened.reset(xcb_connect(wanted.constData(), nullptr));
        if (xcb_connection_has_error(opened.get()))
            return false;
        granted.screen = hasExtension(opened.get(), "MIT-SHM") && hasExtension(opened.get(), "DAMAGE");
        granted.access = hasExtension(opened.get(), "XTEST");
        connection = std::move(opened);
        display = wanted;
        return true;
    }
};

std::atomic<bool> screenCastRefused{false};
std::atomic<bool> remoteInputRefused{false};

Permissions waylandPermissions()
{
    Permissions granted;
    granted.screen = !screenCastRefused && portal::offersMonitors();
    if (portal::remoteInputOffered()) {
        granted.source = PermissionSource::portal;
        granted.access = !remoteInputRefused;
        return granted;
    }
    granted.source = PermissionSource::compositor;
    const wayland::DisplayPtr display = wayland::connect();
    const wayland::Registry registry(display.get());
    granted.access = registry.ok() && registry.has(wayland::protocol::virtualPointerManager.name)
        && registry.has(wayland::protocol::virtualKeyboardManager.name);
    return granted;
}

} // namespace

Permissions currentPermissions()
{
    switch (currentDesktopSession()) {
    case DesktopSession::wayland:
        return waylandPermissions();
    case DesktopSession::x11:
        break;
    case DesktopSession::none:
        return {};
    }
    static Probe* probe = new Probe; // outlives every static user
    return probe->check();
}

void noteScreenCastRefused()
{
    screenCastRefused = true;
}

void requestScreenAccess()
{
    screenCastRefused = false;
    remoteInputRefused = false;
}

void noteRemoteInputRefused()
{
    remoteInputRefused = true;
}

} // namespace kestrow::platform
