#include "KeepAwake.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <map>

namespace kestrow::platform {
namespace {

// logind holds the inhibitor for as long as any copy of the descriptor it returned is open.
std::map<quint32, QDBusUnixFileDescriptor>& held()
{
    static std::map<quint32, QDBusUnixFileDescriptor> descriptors;
    return descriptors;
}

quint32 lastHandle = 0;

// An unresponsive bus must not stall the caller for D-Bus's default 25 seconds.
constexpr int callTimeoutMs = 2000;

} // namespace

quint32 holdSystemAwake(const QString& why)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return 0;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                       QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QStringLiteral("Kestrow") << why << QStringLiteral("block");
    const QDBusMessage reply = bus.call(call, QDBus::Block, callTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return 0;
    const auto fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
    if (!fd.isValid())
        return 0;
    if (++lastHandle == 0)
        ++lastHandle;
    held()[lastHandle] = fd;
    return lastHandle;
}

void releaseAwake(quint32 handle) { held().erase(handle); }

} // namespace kestrow::platform
