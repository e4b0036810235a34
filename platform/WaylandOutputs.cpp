/*
 * Counts outputs by opening a short-lived connection to the compositor and tallying the registry
 * entries filed under wl_output's interface name.
 */
#include "WaylandOutputs.h"

#include "WaylandRegistry.h"

#include <wayland-client.h>

namespace kestrow::wayland {

std::size_t outputCount()
{
    const DisplayPtr display = connect();
    if (!display)
        return 0;
    const Registry registry(display.get());
    return registry.ok() ? registry.globals().count(wl_output_interface.name) : 0;
}

} // namespace kestrow::wayland
