#pragma once
#include "platform/ScreenCastPortal.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kestrow {

// In a Wayland session one portal dialog shares every display: the main display's capture asks
// for several monitors and hands the streams beside its own to the further displays' captures,
// each on a PipeWire connection of its own to the same session. Main thread only.
struct FurtherStreams {
    QPointer<portal::ScreenCastSession> session;
    std::vector<portal::ScreenCastStream> streams; // in the portal's order, the main one left out
};

// The main capture `owner`: asking (streams unknown yet), granted, or ended (refused, stopped):
// nothing. Asking makes `owner` the main capture; the others' news is old and left out.
void furtherStreamsAsked(const void* owner);
void furtherStreamsGranted(const void* owner, FurtherStreams streams);
void furtherStreamsEnded(const void* owner);

// Called with the streams once granted (at once when they are), again when the main capture
// changes sessions, and with nothing when it ends. Watching ends with the returned handle.
class FurtherStreamsWatch {
public:
    explicit FurtherStreamsWatch(std::function<void(const FurtherStreams*)> changed);
    ~FurtherStreamsWatch();
    FurtherStreamsWatch(const FurtherStreamsWatch&) = delete;
    FurtherStreamsWatch& operator=(const FurtherStreamsWatch&) = delete;

private:
    int id_;
};

// The main display among a grant's streams: the one at the compositor's primary display's place
// where the desktop tells (GNOME), else the first. The portal tells no primary, nor does a
// wlroots compositor: there it is the first.
std::size_t mainStreamIndex(const std::vector<portal::ScreenCastStream>& streams);

} // namespace kestrow
