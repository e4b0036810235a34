/*
 * Looks up another process's windows by walking the X server's window tree from the root, over a
 * connection opened for that one query. Ownership is decided by comparing `_NET_WM_PID` with the
 * given pid. One search matches on the window title and can hand the match to a callback, which is
 * how closing works; the other matches on depth in the tree, for tray icons. Both swap in an error
 * handler that applies to the whole process and put the previous one back before returning.
 */
#include "ProgramWindows.h"

#include <QByteArray>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>

namespace kestrow::test {
namespace {

// The process that owns a window, as Qt announces it.
qint64 windowPid(Display* display, Window window)
{
    // With `True` the atom is only looked up, not created: None means no client has named it on
    // this server yet, so no window can carry the property.
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == None)
        return -1;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    qint64 pid = -1;
    // A window without the property still gives Success, but with `count` 0, so both are checked.
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            == Success
        && data && count == 1)
        pid = static_cast<qint64>(*reinterpret_cast<unsigned long*>(data));
    if (data)
        XFree(data);
    return pid;
}

// Other tests' windows come and go while we walk the tree: a window that vanished mid-walk is
// simply not ours, so X errors are ignored instead of ending the test program.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Runs `use` with the viewable top-level window titled "Kestrow" of `pid`, if there is one.
bool withKestrowWindow(qint64 pid, const std::function<void(Display*, Window)>& use)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const auto previousHandler = XSetErrorHandler(ignoreXError);
    bool found = false;
    Window kestrow = 0;
    std::function<void(Window)> walk = [&](Window window) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            if (QByteArray(name) == "Kestrow" && windowPid(display, window) == pid) {
                XWindowAttributes attrs;
                if (XGetWindowAttributes(display, window, &attrs) && attrs.map_state == IsViewable) {
                    found = true;
                    kestrow = window;
                }
            }
            XFree(name);
        }
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count)) {
            // The first match ends the loops at each level of the recursion, yet the child list is
            // still freed below.
            for (unsigned int i = 0; i < count && !found; ++i)
                walk(children[i]);
            if (children)
                XFree(children);
        }
    };
    walk(DefaultRootWindow(display));
    if (found && use)
        use(display, kestrow);
    // Waits until the server has handled what was sent, so late errors reach the ignoring handler
    // and not the restored one.
    XSync(display, False);
    XCloseDisplay(display);
    XSetErrorHandler(previousHandler);
    return found;
}

// Whether some window of `pid` below a window other than the root is viewable.
bool dockedWindowViewable(qint64 pid)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const auto previousHandler = XSetErrorHandler(ignoreXError);
    const Window rootWindow = DefaultRootWindow(display);
    bool found = false;
    std::function<void(Window, Window)> walk = [&](Window window, Window parent) {
        // The parent is the one handed down by the walk. The root gets 0 and its children get the
        // root, so neither can match; checking starts two levels below the root, where a docked
        // icon sits.
        if (parent != rootWindow && parent != 0 && windowPid(display, window) == pid) {
            XWindowAttributes attrs;
            if (XGetWindowAttributes(display, window, &attrs) && attrs.map_state == IsViewable)
                found = true;
        }
        Window root, up, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &root, &up, &children, &count)) {
            for (unsigned int i = 0; i < count && !found; ++i)
                walk(children[i], window);
            if (children)
                XFree(children);
        }
    };
    walk(rootWindow, 0);
    XSync(display, False);
    XCloseDisplay(display);
    XSetErrorHandler(previousHandler);
    return found;
}

} // namespace

bool trayIconViewable(qint64 pid) { return dockedWindowViewable(pid); }

// An empty function means the search runs and nothing is done with the window.
bool kestrowWindowViewable(qint64 pid) { return withKestrowWindow(pid, {}); }

bool closeKestrowWindow(qint64 pid)
{
    // True means a window was found and the request sent, not that it has closed; callers must
    // wait for that themselves.
    return withKestrowWindow(pid, [](Display* display, Window window) {
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        XSendEvent(display, window, False, NoEventMask, &event);
    });
}

} // namespace kestrow::test
