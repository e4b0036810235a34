#pragma once
#include "WaylandHandles.h"

#include <cstdint>
#include <map>
#include <string>

struct wl_interface;
struct wl_registry;

namespace kestrow::wayland {

// The globals a compositor announces, read in one round trip.
class Registry {
public:
    explicit Registry(wl_display* display);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    bool ok() const { return ok_; }
    bool has(const std::string& interface) const { return globals_.count(interface) > 0; }
    // Binds the first global of `interface`'s name at the lower of its version and `version`.
    wl_proxy* bind(const wl_interface& interface, std::uint32_t version) const;

    struct Global {
        std::uint32_t name = 0;
        std::uint32_t version = 0;
    };
    const std::multimap<std::string, Global>& globals() const { return globals_; }
    wl_proxy* registry() const { return registry_.get(); }

private:
    static void added(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                      std::uint32_t version);
    static void removed(void* data, wl_registry* registry, std::uint32_t name);

    ProxyPtr<> registry_;
    std::multimap<std::string, Global> globals_;
    bool ok_ = false;
};

} // namespace kestrow::wayland
