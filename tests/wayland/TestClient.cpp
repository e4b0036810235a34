// A Wayland program for the tests: one window, which sway tiles over the whole output, painted
// with a known pattern; it prints "ready W H" once the pattern is on screen, and one line for
// every input event it receives ("motion X Y", "button CODE STATE", "axis AXIS VALUE",
// "key CODE STATE"). It runs until its standard input closes.
#include "xdg-shell-client-protocol.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

namespace {

// The single instance lives in main and reaches the callbacks as their data pointer. Callbacks run
// on the main thread while it dispatches events, so nothing here needs a lock.
struct Client {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    xdg_wm_base* wm = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xsurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_pointer* pointer = nullptr;
    wl_keyboard* keyboard = nullptr;
    // Zero until the first configure; surfaceConfigure then makes sure both are positive before
    // anything is drawn.
    int width = 0;
    int height = 0;
    bool drawn = false;    // the pattern is on screen
    bool watching = false; // a frame callback is pending
    int shown = 0;         // pictures the compositor showed so far
};

// The pattern: four patches on gray, at fixed places from the top-left corner.
struct Patch {
    int x, y, w, h;
    std::uint32_t rgb;
};
// The last patch ends at (1200, 800), so a smaller window cuts it off.
constexpr Patch patches[] = {{100, 100, 200, 200, 0xff0000},
                             {400, 100, 200, 200, 0x00ff00},
                             {700, 100, 200, 200, 0x0000ff},
                             {1000, 600, 200, 200, 0xffffff}};
constexpr std::uint32_t gray = 0x808080;

// Each picture's buffer goes once the compositor no longer reads it.
void bufferRelease(void*, wl_buffer* buffer)
{
    wl_buffer_destroy(buffer);
}
const wl_buffer_listener bufferListener = {bufferRelease};

// Paints the whole window into fresh shared memory, since the compositor may still be reading the
// previous picture. At 1920 x 1080 a row is 7680 bytes and the picture 8294400.
void draw(Client& c)
{
    const int stride = c.width * 4;
    const int size = stride * c.height;
    const int fd = memfd_create("kestrow-test-client", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) < 0)
        std::exit(2);
    auto* pixels = static_cast<std::uint32_t*>(mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            std::uint32_t rgb = gray;
            for (const auto& p : patches) {
                // The right and bottom edges are exclusive: in the first patch x = 299 is red and
                // x = 300 is gray again.
                if (x >= p.x && x < p.x + p.w && y >= p.y && y < p.y + p.h)
                    rgb = p.rgb;
            }
            pixels[y * c.width + x] = 0xff000000 | rgb;
        }
    }
    munmap(pixels, size_t(size));
    wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, size);
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, c.width, c.height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_buffer_add_listener(buffer, &bufferListener, nullptr);
    // The buffer keeps the pool's memory alive, and the descriptor was duplicated for sending, so
    // both can go before the compositor has read the picture.
    wl_shm_pool_destroy(pool);
    close(fd);
    // Attach and damage are only pending until the commit, which applies them together with a
    // frame callback requested just before.
    wl_surface_attach(c.surface, buffer, 0, 0);
    wl_surface_damage(c.surface, 0, 0, c.width, c.height);
    wl_surface_commit(c.surface);
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    // Output to a pipe is buffered in blocks, so without the flush a waiting reader would not see
    // the line in time.
    std::fflush(stdout);
}

// Entering the window brings a position without a motion event, so it is printed as motion too.
// Fractions are cut off: 479.75 prints as 479.
void pointerEnter(void*, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y)
{
    say("motion %d %d", wl_fixed_to_int(x), wl_fixed_to_int(y));
}
// Handlers with nothing to do must still exist, as libwayland aborts when an event meets a null
// entry.
void pointerLeave(void*, wl_pointer*, uint32_t, wl_surface*) {}
void pointerMotion(void*, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y)
{
    say("motion %d %d", wl_fixed_to_int(x), wl_fixed_to_int(y));
}
void pointerButton(void*, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state)
{
    say("button %u %u", button, state);
}
void pointerAxis(void*, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t value)
{
    say("axis %u %d", axis, wl_fixed_to_int(value));
}
void pointerFrame(void*, wl_pointer*) {}
void pointerAxisSource(void*, wl_pointer*, uint32_t) {}
void pointerAxisStop(void*, wl_pointer*, uint32_t, uint32_t) {}
void pointerAxisDiscrete(void*, wl_pointer*, uint32_t, int32_t) {}
// The later events (newer interface versions than bound here) never come.
const wl_pointer_listener pointerListener = {pointerEnter,      pointerLeave,    pointerMotion,
                                             pointerButton,     pointerAxis,     pointerFrame,
                                             pointerAxisSource, pointerAxisStop, pointerAxisDiscrete,
                                             nullptr};

// The descriptor belongs to the receiver and would leak if left open; key codes are printed raw,
// so the keymap isn't needed.
void keymap(void*, wl_keyboard*, uint32_t, int fd, uint32_t) { close(fd); }
void keyboardEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void keyboardLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t code, uint32_t state)
{
    say("key %u %u", code, state);
}
void modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void repeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener keyboardListener = {keymap, keyboardEnter, keyboardLeave, key, modifiers, repeatInfo};

// Capabilities can be announced more than once; the null checks keep one pointer and one keyboard,
// so no event is printed twice.
void seatCapabilities(void* data, wl_seat* seat, uint32_t caps)
{
    auto& c = *static_cast<Client*>(data);
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !c.pointer) {
        c.pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(c.pointer, &pointerListener, &c);
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !c.keyboard) {
        c.keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(c.keyboard, &keyboardListener, &c);
    }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener = {seatCapabilities, seatName};

// A client that leaves pings unanswered may be treated as hung.
void ping(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener wmListener = {ping};

// Only stores the size; drawing waits for the surface configure that closes the sequence. A zero
// leaves the choice to the client, so the earlier size stays.
void toplevelConfigure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*)
{
    auto& c = *static_cast<Client*>(data);
    if (width > 0 && height > 0) {
        c.width = width;
        c.height = height;
    }
}
void toplevelClose(void*, xdg_toplevel*) {}
const xdg_toplevel_listener toplevelListener = {toplevelConfigure, toplevelClose, nullptr, nullptr};

// The compositor asks for the next picture once it has shown this one. The first pictures of a
// new window may come before the compositor placed it (sway maps a window in steps): the pattern
// counts as on screen after a few pictures shown in a row.
constexpr int picturesBeforeReady = 3;
// Declared ahead because drawAndWatch and frameDone need each other.
const wl_callback_listener& frameListener();

// The frame request must come before draw, whose commit it belongs to. If a configure arrives
// while a callback is pending, the window is redrawn without a second one, so pictures aren't
// counted twice.
void drawAndWatch(Client& c)
{
    if (!c.drawn && !c.watching) {
        c.watching = true;
        wl_callback_add_listener(wl_surface_frame(c.surface), &frameListener(), &c);
    }
    draw(c);
}

void frameDone(void* data, wl_callback* callback, uint32_t)
{
    auto& c = *static_cast<Client*>(data);
    wl_callback_destroy(callback);
    c.watching = false;
    if (c.drawn)
        return;
    // The first and second callbacks draw again, as a new callback needs a new commit; the third
    // prints the ready line.
    if (++c.shown < picturesBeforeReady)
        return drawAndWatch(c);
    c.drawn = true;
    say("ready %d %d", c.width, c.height);
}

const wl_callback_listener& frameListener()
{
    static const wl_callback_listener listener = {frameDone};
    return listener;
}

void surfaceConfigure(void* data, xdg_surface* surface, uint32_t serial)
{
    auto& c = *static_cast<Client*>(data);
    // The acknowledgement has to precede the commit made in draw, which is the one that answers
    // this configure.
    xdg_surface_ack_configure(surface, serial);
    // The compositor left the size open, so a full HD window is assumed.
    if (c.width <= 0 || c.height <= 0) {
        c.width = 1920;
        c.height = 1080;
    }
    drawAndWatch(c);
}
const xdg_surface_listener surfaceListener = {surfaceConfigure};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version)
{
    auto& c = *static_cast<Client*>(data);
    if (!std::strcmp(interface, wl_compositor_interface.name))
        c.compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    else if (!std::strcmp(interface, wl_shm_interface.name))
        c.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (!std::strcmp(interface, wl_seat_interface.name) && !c.seat) {
        // Binding above the advertised version is a protocol error; 5 is the highest whose pointer
        // events the listener handles. Further seats are ignored.
        c.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
        wl_seat_add_listener(c.seat, &seatListener, &c);
    } else if (!std::strcmp(interface, xdg_wm_base_interface.name)) {
        c.wm = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(c.wm, &wmListener, &c);
    }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener = {global, globalRemove};

} // namespace

int main()
{
    Client c;
    c.display = wl_display_connect(nullptr);
    if (!c.display)
        return 1;
    wl_registry_add_listener(wl_display_get_registry(c.display), &registryListener, &c);
    // Waits until the registry's globals have been announced, so a null below means that the
    // compositor lacks one. A missing seat is accepted and just yields no input lines.
    wl_display_roundtrip(c.display);
    if (!c.compositor || !c.shm || !c.wm)
        return 1;
    c.surface = wl_compositor_create_surface(c.compositor);
    c.xsurface = xdg_wm_base_get_xdg_surface(c.wm, c.surface);
    xdg_surface_add_listener(c.xsurface, &surfaceListener, &c);
    c.toplevel = xdg_surface_get_toplevel(c.xsurface);
    xdg_toplevel_add_listener(c.toplevel, &toplevelListener, &c);
    xdg_toplevel_set_title(c.toplevel, "kestrow-test");
    // This commit carries no buffer on purpose: xdg-shell requires it to get the first configure,
    // and drawing may start only after that.
    wl_surface_commit(c.surface);

    pollfd fds[2] = {{wl_display_get_fd(c.display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        // Reading can be prepared only with an empty event queue, so waiting events are dispatched
        // first. Each successful prepare must then end in a read or a cancel.
        while (wl_display_prepare_read(c.display) != 0)
            wl_display_dispatch_pending(c.display);
        // Sends the requests the callbacks made; otherwise poll could wait for replies to requests
        // never sent.
        wl_display_flush(c.display);
        if (poll(fds, 2, -1) < 0) {
            wl_display_cancel_read(c.display);
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(c.display) < 0)
                return 1;
        } else {
            wl_display_cancel_read(c.display);
        }
        if (fds[0].revents & (POLLERR | POLLHUP))
            return 1;
        // Input is thrown away; its end, or a read error, is the signal to quit with 0, while a
        // lost display gives 1.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[64];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                return 0;
        }
        wl_display_dispatch_pending(c.display);
    }
}
