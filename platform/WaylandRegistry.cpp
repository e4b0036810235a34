/*
 * Collects what the compositor announces into a multimap keyed by interface name, filled by
 * listener callbacks while the constructor waits for one round trip. The map keeps following later
 * announcements and removals whenever the display's events are dispatched, and bind() looks names
 * up in it.
 */
#include "WaylandRegistry.h"

#include <algorithm>
#include <wayland-client.h>

namespace kestrow::wayland {

Registry::Registry(wl_display* display)
{
    if (!display)
        return;
    static const wl_registry_listener listener = {&Registry::added, &Registry::removed};
    registry_.reset(reinterpret_cast<wl_proxy*>(wl_display_get_registry(display)));
    wl_registry_add_listener(reinterpret_cast<wl_registry*>(registry_.get()), &listener, this);
    ok_ = wl_display_roundtrip(display) >= 0;
}

Registry::~Registry() = default;

void Registry::added(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version)
{
    static_cast<Registry*>(data)->globals_.emplace(interface, Global{name, version});
}

void Registry::removed(void* data, wl_registry*, std::uint32_t name)
{
    // A removal carries only the numeric name, not the interface that keys the map, so the values
    // are searched.
    auto& globals = static_cast<Registry*>(data)->globals_;
    for (auto it = globals.begin(); it != globals.end(); ++it) {
        if (it->second.name == name) {
            globals.erase(it);
            return;
        }
    }
}

wl_proxy* Registry::bind(const wl_interface& interface, std::uint32_t version) const
{
    const auto it = globals_.find(interface.name);
    if (it == globals_.end())
        return nullptr;
    // Asking for version 4 of a global announced at 3 binds 3, because the compositor rejects a
    // higher version than it announced.
    return static_cast<wl_proxy*>(wl_registry_bind(reinterpret_cast<wl_registry*>(registry_.get()),
                                                   it->second.name, &interface,
                                                   std::min(version, it->second.version)));
}

} // namespace kestrow::wayland
