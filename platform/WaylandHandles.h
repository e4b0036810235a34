#pragma once
#include <memory>

struct wl_display;
struct wl_proxy;

namespace kestrow::wayland {

struct DisplayCloser {
    void operator()(wl_display* display) const;
};
// A connection to the compositor of $WAYLAND_DISPLAY.
using DisplayPtr = std::unique_ptr<wl_display, DisplayCloser>;
DisplayPtr connect();

// A protocol object whose interface has a destructor request with opcode `destroyOpcode`, or
// none (then the proxy is only dropped on our side).
template <int destroyOpcode>
struct ProxyDestroyer {
    void operator()(wl_proxy* proxy) const;
};
template <int destroyOpcode = -1>
using ProxyPtr = std::unique_ptr<wl_proxy, ProxyDestroyer<destroyOpcode>>;

void destroyProxy(wl_proxy* proxy, int destroyOpcode);
template <int destroyOpcode>
void ProxyDestroyer<destroyOpcode>::operator()(wl_proxy* proxy) const
{
    destroyProxy(proxy, destroyOpcode);
}

// A file descriptor closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace kestrow::wayland
