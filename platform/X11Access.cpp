/*
 * Answers whether capture and input injection can work by opening a fresh X connection and
 * querying the needed extensions. Nothing is cached, so each call reflects the server at that
 * moment and closes its connection on return.
 */
#include "X11Access.h"

#include "X11Handles.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

namespace kestrow::x11 {

bool screenCaptureAvailable()
{
    const DisplayPtr display = openDisplay();
    int eventBase = 0, errorBase = 0;
    return display && XShmQueryExtension(display.get())
        && XDamageQueryExtension(display.get(), &eventBase, &errorBase);
}

bool inputInjectionAvailable()
{
    const DisplayPtr display = openDisplay();
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return display && XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor);
}

} // namespace kestrow::x11
