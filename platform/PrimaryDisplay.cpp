/*
 * Asks GNOME's compositor for its display state over D-Bus and walks the logical monitors in the
 * reply, keeping the position of the one marked primary; with none marked, the result is empty.
 */
#include "PrimaryDisplay.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariantMap>

namespace kestrow::platform {

std::optional<QPoint> primaryDisplayPosition()
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Mutter.DisplayConfig"),
                                                       QStringLiteral("/org/gnome/Mutter/DisplayConfig"),
                                                       QStringLiteral("org.gnome.Mutter.DisplayConfig"),
                                                       QStringLiteral("GetCurrentState"));
    // A desktop without it answers at once; nothing is started for the question.
    call.setAutoStartService(false);
    // Blocks the calling thread for up to 2000 ms; a timeout comes back as an error message, which
    // the type check below turns into no position.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    // The exact signature is required because the extraction below reads fields by order and type.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 3
        || reply.signature() != QLatin1String("ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}"))
        return std::nullopt;
    // The logical monitors: x, y, scale, transform, primary, the monitors shown there, properties.
    const QDBusArgument logical = reply.arguments().at(2).value<QDBusArgument>();
    std::optional<QPoint> primary;
    logical.beginArray();
    while (!logical.atEnd()) {
        int x = 0, y = 0;
        double scale = 1;
        uint transform = 0;
        bool isPrimary = false;
        logical.beginStructure();
        logical >> x >> y >> scale >> transform >> isPrimary;
        // The monitors' names and the properties are not used, but the argument is read front to
        // back, so they have to be taken out to reach the next logical monitor.
        logical.beginArray();
        while (!logical.atEnd()) {
            QString connector, vendor, product, serial;
            logical.beginStructure();
            logical >> connector >> vendor >> product >> serial;
            logical.endStructure();
        }
        logical.endArray();
        QVariantMap properties;
        logical >> properties;
        logical.endStructure();
        if (isPrimary)
            primary = QPoint(x, y);
    }
    logical.endArray();
    return primary;
}

} // namespace kestrow::platform
