/*
 * Turns the server's monitor list into DisplayInfo records in three passes: read the monitors,
 * settle on exactly one main display, then derive mirrors and bounds from it. The later passes
 * depend on the main display being known. An empty list is a valid answer, distinct from nullopt
 * for a failed query.
 */
#include "X11Displays.h"

#include "X11Handles.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kestrow::x11 {
namespace {

struct MonitorsDeleter {
    void operator()(XRRMonitorInfo* monitors) const
    {
        if (monitors)
            XRRFreeMonitors(monitors);
    }
};

bool hasMonitorQuery(Display* display)
{
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &eventBase, &errorBase))
        return false;
    if (!XRRQueryVersion(display, &major, &minor))
        return false;
    // XRRGetMonitors needs RandR 1.5; older servers get the single whole-screen entry.
    return major > 1 || (major == 1 && minor >= 5);
}

QString atomName(Display* display, Atom atom)
{
    // Atom 0 names nothing and would raise a protocol error, so it yields an empty name.
    XPtr<char> name(atom ? XGetAtomName(display, atom) : nullptr);
    return name ? QString::fromUtf8(name.get()) : QString();
}

} // namespace

std::optional<std::vector<DisplayInfo>> listDisplays(Display* display)
{
    const Window root = DefaultRootWindow(display);
    std::vector<DisplayInfo> list;
    if (!hasMonitorQuery(display)) {
        DisplayInfo whole;
        whole.name = QStringLiteral("screen");
        whole.isMain = true;
        whole.rootRect = QRect(0, 0, DisplayWidth(display, DefaultScreen(display)),
                               DisplayHeight(display, DefaultScreen(display)));
        whole.bounds = whole.rootRect;
        list.push_back(whole);
        return list;
    }

    int count = 0;
    std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> monitors;
    {
        // The trap turns a refused request into nullopt; ok() waits for the server before the
        // result is used.
        ErrorTrap trap(display);
        monitors.reset(XRRGetMonitors(display, root, True, &count));
        if (!trap.ok())
            return std::nullopt;
    }
    if (!monitors)
        return count == 0 ? std::optional(list) : std::nullopt;

    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors.get()[i];
        DisplayInfo info;
        info.id = static_cast<std::uint32_t>(m.name);
        info.name = atomName(display, m.name);
        info.isMain = m.primary;
        info.rootRect = QRect(m.x, m.y, m.width, m.height);
        list.push_back(info);
    }
    // The first monitor flagged primary wins, otherwise index 0 stands. All flags are then cleared
    // and one set, so several primaries cannot survive.
    std::size_t main = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].isMain) {
            main = i;
            break;
        }
    }
    if (list.empty())
        return list;
    for (auto& info : list)
        info.isMain = false;
    list[main].isMain = true;

    // Displays showing the same rectangle mirror the main one when it shows it, else the first
    // listed of them.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i == main)
            continue;
        if (list[i].rootRect == list[main].rootRect) {
            list[i].mirrorOf = list[main].id;
            continue;
        }
        // Searching only earlier entries keeps the first of a group unmarked, so mirrors point
        // back to it and never in a circle.
        for (std::size_t j = 0; j < i; ++j) {
            if (j != main && list[j].rootRect == list[i].rootRect) {
                list[i].mirrorOf = list[j].id;
                break;
            }
        }
    }
    // With main at (1920, 0), a monitor at (0, 0) gets bounds starting at x -1920.
    const QPoint origin = list[main].rootRect.topLeft();
    for (auto& info : list)
        info.bounds = info.rootRect.translated(-origin);
    return list;
}

QPoint mainOrigin(const std::vector<DisplayInfo>& displays)
{
    for (const auto& info : displays) {
        if (info.isMain)
            return info.rootRect.topLeft();
    }
    return {};
}

} // namespace kestrow::x11
