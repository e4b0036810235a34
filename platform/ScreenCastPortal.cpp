/*
 * Takes a desktop portal session from creation to a PipeWire descriptor, as a screen cast or, when
 * input devices are asked for, as a remote desktop. start() sends the first request; response()
 * receives each answer and, going by step_, sends the next, until openRemote() fetches the
 * descriptor and reports the grant. Failures on the way meet in fail(), which closes the session
 * and gives the caller its one answer. Once open, notify() passes input events on through a queue,
 * and openPipeWire() hands out further descriptors. The free functions ask the portal what it
 * offers and block while doing so.
 */
#include "ScreenCastPortal.h"

#include "core/Log.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

namespace kestrow::portal {
namespace {

const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString desktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString remoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");
constexpr std::uint32_t monitorSources = 1;
// Kept until the user revokes it: a later session starts from the token without asking.
constexpr std::uint32_t persistUntilRevoked = 2;

QDBusConnection bus()
{
    return QDBusConnection::sessionBus();
}

// Gives nothing on an error, after five seconds without an answer, or for a value that is no
// number. The callers turn that into 0, which reads as "nothing offered".
std::optional<std::uint32_t> property(const QString& interface, const char* name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, desktopPath,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << interface << QString::fromLatin1(name);
    const QDBusMessage reply = bus().call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // Get wraps the property in a variant of its own, which has to be taken off before converting.
    const QVariant value = reply.arguments().front().value<QDBusVariant>().variant();
    bool ok = false;
    const auto number = value.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return number;
}

QString token()
{
    // Id128 writes the UUID as bare hexadecimal digits. Braces or dashes would not do, since the
    // token becomes part of an object path.
    return QStringLiteral("kestrow") + QUuid::createUuid().toString(QUuid::Id128);
}

std::optional<QPoint> pair(const QVariant& value)
{
    // Also covers a property the portal left out: its empty QVariant converts to no argument.
    if (!value.canConvert<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    int a = 0, b = 0;
    argument.beginStructure();
    argument >> a >> b;
    argument.endStructure();
    return QPoint(a, b);
}

std::vector<ScreenCastStream> streamsOf(const QVariant& value)
{
    std::vector<ScreenCastStream> streams;
    if (!value.canConvert<QDBusArgument>())
        return streams;
    const QDBusArgument argument = value.value<QDBusArgument>();
    // The reads must follow the layout on the wire, an array of structures of a node number and a
    // property map; each begin needs its end before the next entry.
    argument.beginArray();
    while (!argument.atEnd()) {
        ScreenCastStream stream;
        QVariantMap properties;
        argument.beginStructure();
        argument >> stream.node >> properties;
        argument.endStructure();
        stream.position = pair(properties.value(QStringLiteral("position")));
        // A size that is missing or not positive leaves stream.size as it was constructed.
        if (const auto size = pair(properties.value(QStringLiteral("size"))); size && size->x() > 0 && size->y() > 0)
            stream.size = QSize(size->x(), size->y());
        streams.push_back(stream);
    }
    argument.endArray();
    return streams;
}

} // namespace

std::uint32_t availableCursorModes()
{
    return property(screenCast, "AvailableCursorModes").value_or(0);
}

bool offersMonitors()
{
    // A bit test: an answer of 3 includes monitors, an answer of 2 does not.
    return property(screenCast, "AvailableSourceTypes").value_or(0) & monitorSources;
}

std::uint32_t availableDeviceTypes()
{
    return property(remoteDesktop, "AvailableDeviceTypes").value_or(0);
}

ScreenCastSession::ScreenCastSession() = default;

ScreenCastSession::~ScreenCastSession()
{
    // Both callbacks go first, so that closing from here reports to nobody.
    done_ = nullptr;
    onClosed = nullptr;
    close();
}

void ScreenCastSession::start(std::uint32_t cursor, const QString& restoreToken,
                              std::function<void(const ScreenCastAnswer&)> done, std::uint32_t devices,
                              bool multiple)
{
    multiple_ = multiple;
    // A session runs once: close() leaves step_ at closed, not idle. A later call returns here and
    // its done is never called.
    if (step_ != Step::idle)
        return;
    cursor_ = cursor;
    devices_ = devices;
    restoreToken_ = restoreToken;
    done_ = std::move(done);
    if (!bus().isConnected())
        return fail(false, QStringLiteral("No session bus to reach the screen-cast portal."));
    // Set before the request goes out, because response() tells from step_ which request was
    // answered.
    step_ = Step::creating;
    // Devices decide the interface here and for Start; the sources are chosen through the
    // screen-cast interface either way.
    request(devices_ ? remoteDesktop : screenCast, QStringLiteral("CreateSession"), {},
            {{QStringLiteral("session_handle_token"), token()}});
}

void ScreenCastSession::close()
{
    // Only set while an answer is due. Disconnecting keeps a late answer from moving a closed
    // session on.
    if (!requestPath_.isEmpty()) {
        bus().disconnect(service, requestPath_, requestInterface, QStringLiteral("Response"), this,
                         SLOT(response(uint, QVariantMap)));
        requestPath_.clear();
    }
    if (!sessionHandle_.isEmpty()) {
        bus().disconnect(service, sessionHandle_, sessionInterface, QStringLiteral("Closed"), this,
                         SLOT(closedByPortal()));
        // Sent without waiting for a reply. Clearing the handle afterwards makes a second close()
        // send nothing.
        bus().asyncCall(QDBusMessage::createMethodCall(service, sessionHandle_, sessionInterface,
                                                       QStringLiteral("Close")));
        sessionHandle_.clear();
    }
    step_ = Step::closed;
}

void ScreenCastSession::request(const QString& interface, const QString& method, const QList<QVariant>& arguments,
                                QVariantMap options)
{
    // The answer comes as a signal on a request object whose path follows from our bus name and
    // the token: listen there before asking, so that no answer can come first.
    const QString handleToken = token();
    options.insert(QStringLiteral("handle_token"), handleToken);
    // A bus name of ":1.42" becomes "1_42", the form the portal uses in its request paths.
    QString sender = bus().baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    // There is room for one path only, so a request may be sent only after the one before was
    // answered.
    requestPath_ = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, handleToken);
    bus().connect(service, requestPath_, requestInterface, QStringLiteral("Response"), this,
                  SLOT(response(uint, QVariantMap)));

    QDBusMessage call = QDBusMessage::createMethodCall(service, desktopPath, interface, method);
    QList<QVariant> all = arguments;
    all.append(options);
    call.setArguments(all);
    auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        // Only a refusal matters here; when the call is accepted, the outcome still comes through
        // response().
        if (reply.isError())
            fail(false, QStringLiteral("The screen-cast portal refused %1: %2").arg(method, reply.error().message()));
    });
}

void ScreenCastSession::response(uint code, const QVariantMap& results)
{
    // Let go of before the switch, where the next request() stores its own path in the same
    // member.
    bus().disconnect(service, requestPath_, requestInterface, QStringLiteral("Response"), this,
                     SLOT(response(uint, QVariantMap)));
    requestPath_.clear();
    // 1: the user declined; 2: the portal or its back end failed.
    if (code == 1)
        return fail(true, QStringLiteral("Screen sharing was declined on this computer."));
    if (code != 0)
        return fail(false, QStringLiteral("The screen-cast portal could not share the screen."));
    switch (step_) {
    case Step::creating: {
        sessionHandle_ = results.value(QStringLiteral("session_handle")).toString();
        if (sessionHandle_.isEmpty())
            return fail(false, QStringLiteral("The screen-cast portal opened no session."));
        // Watched from the moment the handle is known, so that a session ended by the portal
        // during the remaining steps is noticed too.
        bus().connect(service, sessionHandle_, sessionInterface, QStringLiteral("Closed"), this,
                      SLOT(closedByPortal()));
        if (!devices_)
            return selectSources();
        // A remote-desktop session keeps its grant with the devices, not with the sources.
        QVariantMap options{{QStringLiteral("types"), devices_}, {QStringLiteral("persist_mode"), persistUntilRevoked}};
        if (!restoreToken_.isEmpty())
            options.insert(QStringLiteral("restore_token"), restoreToken_);
        step_ = Step::selectingDevices;
        request(remoteDesktop, QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(sessionHandle_))},
                options);
        break;
    }
    case Step::selectingDevices:
        selectSources();
        break;
    case Step::selecting:
        step_ = Step::starting;
        // The empty string is the parent window: the portal's dialog is attached to none.
        request(devices_ ? remoteDesktop : screenCast, QStringLiteral("Start"),
                {QVariant::fromValue(QDBusObjectPath(sessionHandle_)), QString()}, {});
        break;
    case Step::starting:
        openRemote(results);
        break;
    // In other steps no request is pending, so an answer changes nothing.
    default:
        break;
    }
}

void ScreenCastSession::selectSources()
{
    QVariantMap options{{QStringLiteral("types"), monitorSources},
                        {QStringLiteral("multiple"), multiple_},
                        {QStringLiteral("cursor_mode"), cursor_}};
    // With devices, the persist mode and the token have already gone out with SelectDevices.
    if (!devices_) {
        options.insert(QStringLiteral("persist_mode"), persistUntilRevoked);
        if (!restoreToken_.isEmpty())
            options.insert(QStringLiteral("restore_token"), restoreToken_);
    }
    step_ = Step::selecting;
    request(screenCast, QStringLiteral("SelectSources"), {QVariant::fromValue(QDBusObjectPath(sessionHandle_))},
            options);
}

void ScreenCastSession::notify(const char* method, const QList<QVariant>& arguments, const QVariantMap& options)
{
    // Events are dropped before the session is open and after it closed, and also when no device
    // was granted.
    if (step_ != Step::open || !devices_)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(service, desktopPath, remoteDesktop, QString::fromLatin1(method));
    // The session and the options come first in the portal's input calls, then the event's own
    // values.
    QList<QVariant> all{QVariant::fromValue(QDBusObjectPath(sessionHandle_)), options};
    all.append(arguments);
    call.setArguments(all);
    // A motion waiting behind others is overtaken by this one: only the latest position counts.
    const bool motion = call.member() == QLatin1String("NotifyPointerMotionAbsolute");
    // Only the last entry may be replaced. With a press and motion A waiting, motion B takes A's
    // place; with motion A and then a press waiting, B is appended, so the press still happens at
    // A.
    if (motion && !queued_.empty() && queued_.back().member() == call.member())
        queued_.back() = call;
    else
        queued_.push_back(call);
    sendNext();
}

// One event at a time: the portal handles calls on threads of its own, so events sent together
// can reach the desktop out of order (a button's release before its press). Each is sent once
// the portal has passed the one before on.
void ScreenCastSession::sendNext()
{
    if (sending_ || queued_.empty())
        return;
    sending_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(queued_.front()), this);
    // Taken off when sent, not when answered, so that notify() can replace only motions that are
    // still waiting.
    queued_.pop_front();
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // A failed event is logged and given up; the queue goes on, or one error would hold up all
        // later input.
        if (w->isError())
            klog(QStringLiteral("portal: an input event was not passed on: ") + w->error().message());
        sending_ = false;
        sendNext();
    });
}

// Asks for a descriptor to the session's PipeWire streams and passes it to done later, or an empty
// one when the call failed. The duplicate is closed on exec and numbered 3 or higher, clear of the
// standard streams.
void ScreenCastSession::remote(std::function<void(wayland::UniqueFd)> done)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, desktopPath, screenCast,
                                                       QStringLiteral("OpenPipeWireRemote"));
    call << QVariant::fromValue(QDBusObjectPath(sessionHandle_)) << QVariantMap();
    auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [done = std::move(done)](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (reply.isError() || !reply.value().isValid())
            return done(wayland::UniqueFd());
        // Qt closes its descriptor with the reply: keep a duplicate of our own.
        done(wayland::UniqueFd(fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3)));
    });
}

void ScreenCastSession::openPipeWire(std::function<void(wayland::UniqueFd)> done)
{
    // Here done runs before this method returns; on an open session it runs once the portal has
    // answered.
    if (step_ != Step::open)
        return done(wayland::UniqueFd());
    remote(std::move(done));
}

// Last step of the chain, with the results of Start. step_ stays at starting until the descriptor
// is there, so notify() and openPipeWire() do nothing useful before.
void ScreenCastSession::openRemote(const QVariantMap& results)
{
    ScreenCastGrant grant;
    // Keeps only what was both asked for and granted: 3 asked and 2 answered gives 2.
    if (devices_)
        grant.devices = results.value(QStringLiteral("devices")).toUInt() & devices_;
    grant.streams = streamsOf(results.value(QStringLiteral("streams")));
    grant.restoreToken = results.value(QStringLiteral("restore_token")).toString();
    // Reported as a refusal, like a declined dialog, and not as a fault of the portal.
    if (grant.streams.empty())
        return fail(true, QStringLiteral("No display was chosen to share."));
    remote([this, grant](wayland::UniqueFd fd) mutable {
        if (!fd)
            return fail(false, QStringLiteral("The screen-cast portal gave no PipeWire connection."));
        // Shared, so that copies of the grant refer to one descriptor.
        grant.pipewire = std::make_shared<wayland::UniqueFd>(std::move(fd));
        // State is settled before done runs, so the callback can already send input or open
        // another descriptor.
        step_ = Step::open;
        // From here on holds what was granted; at 0, notify() drops every event.
        devices_ = grant.devices;
        streams_ = grant.streams;
        if (auto done = std::exchange(done_, nullptr))
            done(grant);
    });
}

void ScreenCastSession::fail(bool refused, const QString& text)
{
    // The first failure wins. Closing sets this step, so errors of calls still under way
    // afterwards are not reported.
    if (step_ == Step::closed)
        return;
    close();
    // Emptied before the call, so it runs at most once. After a successful start it is already
    // empty, and a failure then only closes.
    if (auto done = std::exchange(done_, nullptr))
        done(ScreenCastFailure{refused, text});
}

void ScreenCastSession::closedByPortal()
{
    // The session is already gone; with the handle cleared, close() sends no Close for it.
    sessionHandle_.clear();
    // Read before fail() changes the step. A session lost while starting is reported through
    // done_, one lost later through onClosed.
    const bool wasOpen = step_ == Step::open;
    fail(false, QStringLiteral("The screen-cast session was closed."));
    if (wasOpen && onClosed)
        onClosed();
}

} // namespace kestrow::portal
