#pragma once
#include "WaylandHandles.h"

#include <QDBusMessage>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace kestrow::portal {

// One shared display as the screen-cast portal hands it out: a PipeWire node.
struct ScreenCastStream {
    std::uint32_t node = 0;
    std::optional<QPoint> position; // in the compositor's layout, when the portal says
    std::optional<QSize> size;
};

// What the user (or a restore token) allowed: the streams and a PipeWire connection to read them.
struct ScreenCastGrant {
    std::shared_ptr<wayland::UniqueFd> pipewire;
    std::vector<ScreenCastStream> streams;
    QString restoreToken; // empty when the portal gave none
    std::uint32_t devices = 0; // the input devices a remote-desktop session may drive (deviceType bits)
};

struct ScreenCastFailure {
    bool refused = false; // the user declined (or the portal refused) rather than a fault
    QString text;
};

using ScreenCastAnswer = std::variant<ScreenCastGrant, ScreenCastFailure>;

// Cursor modes of the portal, as bits.
namespace cursorMode {
inline constexpr std::uint32_t hidden = 1, embedded = 2, metadata = 4;
}

// Input device types of the remote-desktop portal, as bits.
namespace deviceType {
inline constexpr std::uint32_t keyboard = 1, pointer = 2;
}

// The input device types the session bus's remote-desktop portal offers (0 without one).
std::uint32_t availableDeviceTypes();

// Whether the session bus has a screen-cast portal that shares whole monitors, and which cursor
// modes it offers (0 without a portal). Synchronous: one round trip on the session bus.
std::uint32_t availableCursorModes();
bool offersMonitors();

// One screen-cast session of org.freedesktop.portal.ScreenCast, main thread only: asks for one
// monitor (or several) with persist mode 2 (kept until revoked) and the restore token of an earlier grant,
// then opens the PipeWire remote. Closing it (or destroying it) ends the session and its streams.
// Asked with input devices, it is a remote-desktop session (org.freedesktop.portal.RemoteDesktop)
// that shares the monitor too, so that pointer positions can name its stream; persistence then
// goes with the devices, where the portal accepts it for such sessions.
class ScreenCastSession : public QObject {
    Q_OBJECT
public:
    ScreenCastSession();
    ~ScreenCastSession() override;

    // `devices`: deviceType bits to ask for besides the screen (0: screen only); `multiple`: the
    // user may share several monitors, a stream each.
    void start(std::uint32_t cursor, const QString& restoreToken, std::function<void(const ScreenCastAnswer&)> done,
               std::uint32_t devices = 0, bool multiple = false);
    void close();

    // Once granted: the shared streams and the devices it may drive (none before).
    const std::vector<ScreenCastStream>& streams() const { return streams_; }
    std::uint32_t devices() const { return step_ == Step::open ? devices_ : 0; }
    // Once granted, one more PipeWire connection to the session's streams (none on failure): one
    // a reader, as a connection serves one client. Called on the main thread, maybe at once.
    void openPipeWire(std::function<void(wayland::UniqueFd)> done);
    // Calls org.freedesktop.portal.RemoteDesktop.`method` for this session with `arguments`
    // after the session and `options`; nothing unless the session was granted devices.
    void notify(const char* method, const QList<QVariant>& arguments, const QVariantMap& options = {});
    // Called on the main thread when the compositor ended the session by itself.
    std::function<void()> onClosed;

private Q_SLOTS:
    void response(uint code, const QVariantMap& results);
    void closedByPortal();

private:
    void request(const QString& interface, const QString& method, const QList<QVariant>& arguments,
                 QVariantMap options);
    void selectSources();
    void sendNext();
    void fail(bool refused, const QString& text);
    void openRemote(const QVariantMap& results);
    void remote(std::function<void(wayland::UniqueFd)> done);

    enum class Step { idle, creating, selectingDevices, selecting, starting, open, closed } step_ = Step::idle;
    std::uint32_t devices_ = 0; // asked for, then granted
    bool multiple_ = false;
    std::vector<ScreenCastStream> streams_;
    std::deque<QDBusMessage> queued_; // input events not yet sent
    bool sending_ = false;
    std::uint32_t cursor_ = cursorMode::hidden;
    QString restoreToken_;
    QString sessionHandle_;
    QString requestPath_;
    std::function<void(const ScreenCastAnswer&)> done_;
};

} // namespace kestrow::portal
