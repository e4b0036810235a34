#include "Permissions.h"

#include <X11/Xlib.h>
#include <memory>

namespace kestrow::platform {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

bool hasExtension(Display* display, const char* name)
{
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(display, name, &opcode, &event, &error) != 0;
}

} // namespace

Permissions currentPermissions()
{
    // A connection of its own for each look-up: a server that went away then reads as "not
    // granted" instead of taking down a connection that is kept open.
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display)
        return {};
    return Permissions{hasExtension(display.get(), "MIT-SHM") && hasExtension(display.get(), "DAMAGE"),
                       hasExtension(display.get(), "XTEST")};
}

} // namespace kestrow::platform
