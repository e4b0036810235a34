/*
 * Opens and closes the compositor connection, destroys proxies and closes file descriptors for the
 * owning handle types.
 */
#include "WaylandHandles.h"

#include <unistd.h>
#include <wayland-client.h>

namespace kestrow::wayland {

void DisplayCloser::operator()(wl_display* display) const
{
    wl_display_disconnect(display);
}

DisplayPtr connect()
{
    return DisplayPtr(wl_display_connect(nullptr));
}

void destroyProxy(wl_proxy* proxy, int destroyOpcode)
{
    if (!proxy)
        return;
    // The flag makes one call send the destructor request and free the proxy.
    if (destroyOpcode >= 0)
        wl_proxy_marshal_flags(proxy, std::uint32_t(destroyOpcode), nullptr, wl_proxy_get_version(proxy),
                               WL_MARSHAL_FLAG_DESTROY);
    else
        wl_proxy_destroy(proxy);
}

void UniqueFd::reset(int fd)
{
    // Closes first, so fd must not be the descriptor already held.
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

} // namespace kestrow::wayland
