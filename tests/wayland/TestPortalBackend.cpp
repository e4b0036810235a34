// A screen-cast back end for xdg-desktop-portal, for tests on machines where the wlroots back end
// cannot stream (it needs a GPU before version 0.8). The real portal front end talks to it as to
// any back end, keeps its restore data and hands out the tokens; it asks the chooser of
// scripts/with-wayland.sh like the wlroots back end does, takes a picture of the chosen sway output
// (grim) and offers it as a PipeWire video source.
//
// Started with KESTROW_TEST_REMOTE_DESKTOP set, it serves the remote-desktop portal too: the
// devices it grants are those asked for, less any the file $XDG_RUNTIME_DIR/kestrow-test-devices
// leaves out (a number of device bits), and it prints every input event it is asked to inject,
// one line each, for tests to compare with what the viewer sent.
//
// It also answers for GNOME's display configuration, with the sway outputs as its logical
// monitors and the one named in $XDG_RUNTIME_DIR/kestrow-test-primary as the primary, so that
// tests can show a primary display; without that file it answers with an error, as a desktop
// without that service does.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QRect>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

namespace {

struct Stream {
    uint node = 0;
    QVariantMap properties;
};
QDBusArgument& operator<<(QDBusArgument& argument, const Stream& stream)
{
    argument.beginStructure();
    argument << stream.node << stream.properties;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, Stream& stream)
{
    argument.beginStructure();
    argument >> stream.node >> stream.properties;
    argument.endStructure();
    return argument;
}

struct Pair {
    int a = 0, b = 0;
};
QDBusArgument& operator<<(QDBusArgument& argument, const Pair& pair)
{
    argument.beginStructure();
    argument << pair.a << pair.b;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, Pair& pair)
{
    argument.beginStructure();
    argument >> pair.a >> pair.b;
    argument.endStructure();
    return argument;
}

struct RestoreData {
    QString vendor;
    uint version = 0;
    QDBusVariant data;
};
QDBusArgument& operator<<(QDBusArgument& argument, const RestoreData& restore)
{
    argument.beginStructure();
    argument << restore.vendor << restore.version << restore.data;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, RestoreData& restore)
{
    argument.beginStructure();
    argument >> restore.vendor >> restore.version >> restore.data;
    argument.endStructure();
    return argument;
}

// GNOME's display configuration, as much of it as says which display is the primary one.
struct MonitorId {
    QString connector, vendor, product, serial;
};
struct Mode {
    QString id;
    int width = 0, height = 0;
    double refresh = 60, preferredScale = 1;
    QList<double> scales;
    QVariantMap properties;
};
struct Monitor {
    MonitorId id;
    QList<Mode> modes;
    QVariantMap properties;
};
struct LogicalMonitor {
    int x = 0, y = 0;
    double scale = 1;
    uint transform = 0;
    bool primary = false;
    QList<MonitorId> monitors;
    QVariantMap properties;
};
QDBusArgument& operator<<(QDBusArgument& a, const MonitorId& m)
{
    a.beginStructure();
    a << m.connector << m.vendor << m.product << m.serial;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, MonitorId& m)
{
    a.beginStructure();
    a >> m.connector >> m.vendor >> m.product >> m.serial;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const Mode& m)
{
    a.beginStructure();
    a << m.id << m.width << m.height << m.refresh << m.preferredScale << m.scales << m.properties;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, Mode& m)
{
    a.beginStructure();
    a >> m.id >> m.width >> m.height >> m.refresh >> m.preferredScale >> m.scales >> m.properties;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const Monitor& m)
{
    a.beginStructure();
    a << m.id << m.modes << m.properties;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, Monitor& m)
{
    a.beginStructure();
    a >> m.id >> m.modes >> m.properties;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const LogicalMonitor& m)
{
    a.beginStructure();
    a << m.x << m.y << m.scale << m.transform << m.primary << m.monitors << m.properties;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, LogicalMonitor& m)
{
    a.beginStructure();
    a >> m.x >> m.y >> m.scale >> m.transform >> m.primary >> m.monitors >> m.properties;
    a.endStructure();
    return a;
}

} // namespace

Q_DECLARE_METATYPE(MonitorId)
Q_DECLARE_METATYPE(Mode)
Q_DECLARE_METATYPE(Monitor)
Q_DECLARE_METATYPE(LogicalMonitor)
Q_DECLARE_METATYPE(Stream)
Q_DECLARE_METATYPE(Pair)
Q_DECLARE_METATYPE(RestoreData)

namespace {

const QString vendor = QStringLiteral("kestrow-test");

struct Session {
    QString output;         // chosen in SelectSources: output names, separated by commas
    bool persist = false;
    bool restored = false;  // from restore data, without asking
    uint devices = 0;       // asked for in SelectDevices
    std::vector<std::shared_ptr<QProcess>> sources; // the PipeWire sources while started
    std::shared_ptr<QObject> object;  // on the bus at the session's path
};

// Where the compositor places an output in its layout, and its size there (in points).
QRect outputRect(const QString& name)
{
    QProcess swaymsg;
    swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_outputs")});
    swaymsg.waitForFinished(5000);
    for (const QJsonValue& output : QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).array()) {
        if (output[QLatin1String("name")].toString() == name) {
            const QJsonObject rect = output[QLatin1String("rect")].toObject();
            return QRect(rect[QLatin1String("x")].toInt(), rect[QLatin1String("y")].toInt(),
                         rect[QLatin1String("width")].toInt(), rect[QLatin1String("height")].toInt());
        }
    }
    return {};
}

std::optional<uint> nodeNamed(const QString& name)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        QProcess dump;
        dump.start(QStringLiteral("pw-dump"), QStringList());
        dump.waitForFinished(5000);
        for (const QJsonValue& object : QJsonDocument::fromJson(dump.readAllStandardOutput()).array()) {
            const QJsonObject props = object[QLatin1String("info")][QLatin1String("props")].toObject();
            if (props[QLatin1String("node.name")].toString() == name)
                return uint(object[QLatin1String("id")].toInt());
        }
        QThread::msleep(50);
    }
    return std::nullopt;
}

std::map<QString, Session> sessions;
int started = 0;

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// The restored output, when the restore data is ours.
std::optional<QString> restoredOutput(const QVariantMap& options)
{
    const QVariant restore = options.value(QStringLiteral("restore_data"));
    if (!restore.canConvert<QDBusArgument>())
        return std::nullopt;
    RestoreData data;
    restore.value<QDBusArgument>() >> data;
    if (data.vendor != vendor)
        return std::nullopt;
    return data.data.variant().toString();
}

// The back end's side of a portal session: the front end closes it here.
class SessionObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.Session")
public:
    explicit SessionObject(std::function<void()> closed) : closed_(std::move(closed)) {}
public Q_SLOTS:
    void Close() { closed_(); }

private:
    std::function<void()> closed_;
};

// Offers one output's picture as a PipeWire source; its stream description, or nothing.
std::optional<Stream> shareOutput(const QString& output, std::vector<std::shared_ptr<QProcess>>& sources)
{
    const QString shot = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/kestrow-test-output.png");
    if (QProcess::execute(QStringLiteral("grim"), {QStringLiteral("-o"), output, shot}) != 0)
        return std::nullopt;
    // Raw BGRx, as a screen-cast stream carries it: converted here, because a videoconvert in
    // front of pipewiresink leaves the stream's buffers without pictures.
    const QImage image = QImage(shot).convertToFormat(QImage::Format_RGB32);
    const QString node = QStringLiteral("kestrow-portal-%1").arg(++started);
    const QString raw = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/%1.bgrx").arg(node);
    QFile file(raw);
    if (image.isNull() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return std::nullopt;
    for (int y = 0; y < image.height(); ++y)
        file.write(reinterpret_cast<const char*>(image.constScanLine(y)), qsizetype(image.width()) * 4);
    file.close();
    auto source = std::make_shared<QProcess>();
    sources.push_back(source);
    // The picture's source ends with this back end, however it ends.
    source->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // A still picture, offered again and again as a live source would.
    // KESTROW_TEST_PORTAL_RATE: pictures per second (30 unless set; a benchmark asks for more).
    const int rate = qEnvironmentVariableIntValue("KESTROW_TEST_PORTAL_RATE");
    const QString pipeline = QStringLiteral("filesrc location=%1 ! rawvideoparse format=bgrx width=%2 height=%3 "
                                            "framerate=%4/1 ! imagefreeze is-live=true ! video/x-raw,framerate=%4/1 ! "
                                            "pipewiresink mode=provide "
                                            "stream-properties=props,node.name=%5,media.class=Video/Source")
                                 .arg(raw)
                                 .arg(image.width())
                                 .arg(image.height())
                                 .arg(rate > 0 ? rate : 30)
                                 .arg(node);
    source->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    source->start(QStringLiteral("gst-launch-1.0"), QStringList{QStringLiteral("-q")} + pipeline.split(QLatin1Char(' ')));
    const auto id = nodeNamed(node);
    if (!id)
        return std::nullopt;
    const QRect place = outputRect(output);
    QVariantMap properties{{QStringLiteral("position"), QVariant::fromValue(Pair{place.x(), place.y()})},
                           {QStringLiteral("size"), QVariant::fromValue(Pair{place.width(), place.height()})},
                           {QStringLiteral("source_type"), 1u}};
    return Stream{*id, properties};
}

// Shares the session's chosen outputs, a stream each, and describes them in `results`.
uint startStream(const QString& path, QVariantMap& results)
{
    auto it = sessions.find(path);
    if (it == sessions.end() || it->second.output.isEmpty())
        return 2;
    QList<Stream> streams;
    for (const QString& output : it->second.output.split(QLatin1Char(','))) {
        const auto stream = shareOutput(output, it->second.sources);
        if (!stream)
            return 2;
        streams << *stream;
    }
    results.insert(QStringLiteral("streams"), QVariant::fromValue(streams));
    if (it->second.persist) {
        results.insert(QStringLiteral("persist_mode"), 2u);
        results.insert(QStringLiteral("restore_data"),
                       QVariant::fromValue(RestoreData{vendor, 1, QDBusVariant(it->second.output)}));
    }
    return 0;
}

uint createSession(const QString& path, QVariantMap& results)
{
    sessions[path] = Session{};
    auto object = std::make_shared<SessionObject>([path] {
        QDBusConnection::sessionBus().unregisterObject(path);
        const auto it = sessions.find(path);
        if (it == sessions.end())
            return;
        // Released after this call, which runs inside the session's object.
        QTimer::singleShot(0, qApp, [closed = it->second] {});
        sessions.erase(it);
    });
    QDBusConnection::sessionBus().registerObject(path, object.get(), QDBusConnection::ExportAllSlots);
    sessions[path].object = object;
    results.insert(QStringLiteral("session_id"), path);
    return 0;
}

class ScreenCast : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.ScreenCast")
    Q_PROPERTY(uint AvailableSourceTypes READ sourceTypes)
    Q_PROPERTY(uint AvailableCursorModes READ cursorModes)
    Q_PROPERTY(uint version READ version)

public:
    explicit ScreenCast(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    uint sourceTypes() const { return 1; }
    // Metadata is offered, though the still source attaches none (PointerSource has some).
    uint cursorModes() const { return 1 | 2 | 4; }
    uint version() const { return 4; }

public Q_SLOTS:
    uint CreateSession(const QDBusObjectPath&, const QDBusObjectPath& session, const QString&, const QVariantMap&,
                       QVariantMap& results)
    {
        return createSession(session.path(), results);
    }

    uint SelectSources(const QDBusObjectPath&, const QDBusObjectPath& session, const QString&,
                       const QVariantMap& options, QVariantMap&)
    {
        auto it = sessions.find(session.path());
        if (it == sessions.end())
            return 2;
        it->second.persist = options.value(QStringLiteral("persist_mode")).toUInt() != 0;
        // Each request in the log, for tests that look at what was asked.
        const uint cursor = options.value(QStringLiteral("cursor_mode")).toUInt();
        if (const auto output = restoredOutput(options); output || it->second.restored) {
            if (output)
                it->second.output = *output;
            std::printf("select cursor_mode=%u restored\n", cursor);
            std::fflush(stdout);
            return 0;
        }
        std::printf("select cursor_mode=%u asked\n", cursor);
        std::fflush(stdout);
        // Nothing to restore: ask the user.
        QProcess chooser;
        chooser.start(QStringLiteral(KESTROW_WAYLAND_CHOOSER), QStringList());
        chooser.waitForFinished(10000);
        // The user picks one output, or as many as the request allows: one a line.
        QStringList chosen = QString::fromUtf8(chooser.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (!options.value(QStringLiteral("multiple")).toBool() && chosen.size() > 1)
            chosen = chosen.mid(0, 1);
        it->second.output = chosen.join(QLatin1Char(','));
        return it->second.output.isEmpty() ? 1 : 0;
    }

    uint Start(const QDBusObjectPath&, const QDBusObjectPath& session, const QString&, const QString&,
               const QVariantMap&, QVariantMap& results)
    {
        return startStream(session.path(), results);
    }
};

// Remote control of a shared output: grants the devices and reports each event it is asked to inject.
class RemoteDesktop : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.impl.portal.RemoteDesktop")
    Q_PROPERTY(uint AvailableDeviceTypes READ deviceTypes)
    Q_PROPERTY(uint version READ version)

public:
    explicit RemoteDesktop(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    uint deviceTypes() const { return 1 | 2; }
    uint version() const { return 2; }

public Q_SLOTS:
    uint CreateSession(const QDBusObjectPath&, const QDBusObjectPath& session, const QString&, const QVariantMap&,
                       QVariantMap& results)
    {
        return createSession(session.path(), results);
    }

    uint SelectDevices(const QDBusObjectPath&, const QDBusObjectPath& session, const QString&,
                       const QVariantMap& options, QVariantMap&)
    {
        auto it = sessions.find(session.path());
        if (it == sessions.end())
            return 2;
        it->second.devices = options.value(QStringLiteral("types"), 3u).toUInt();
        it->second.persist = options.value(QStringLiteral("persist_mode")).toUInt() != 0;
        if (const auto output = restoredOutput(options)) {
            it->second.output = *output;
            it->second.restored = true;
        }
        // Whether the front end passed persistence on (xdg-desktop-portal before 1.17 drops it).
        say(QStringLiteral("devices types=%1 persist=%2 %3")
                .arg(it->second.devices)
                .arg(options.value(QStringLiteral("persist_mode")).toUInt())
                .arg(it->second.restored ? "restored" : "asked"));
        return 0;
    }

    uint Start(const QDBusObjectPath&, const QDBusObjectPath& session, const QString&, const QString&,
               const QVariantMap&, QVariantMap& results)
    {
        const uint answer = startStream(session.path(), results);
        if (answer != 0)
            return answer;
        uint devices = sessions[session.path()].devices;
        QFile allowed(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/kestrow-test-devices"));
        if (allowed.open(QIODevice::ReadOnly))
            devices &= allowed.readAll().trimmed().toUInt();
        results.insert(QStringLiteral("devices"), devices);
        return 0;
    }

    void NotifyPointerMotion(const QDBusObjectPath&, const QVariantMap&, double dx, double dy)
    {
        say(QStringLiteral("motion-relative %1 %2").arg(dx).arg(dy));
    }
    void NotifyPointerMotionAbsolute(const QDBusObjectPath&, const QVariantMap&, uint stream, double x, double y)
    {
        say(QStringLiteral("motion %1 %2 %3").arg(stream).arg(x).arg(y));
    }
    void NotifyPointerButton(const QDBusObjectPath&, const QVariantMap&, int button, uint state)
    {
        say(QStringLiteral("button %1 %2").arg(button).arg(state));
    }
    void NotifyPointerAxis(const QDBusObjectPath&, const QVariantMap& options, double dx, double dy)
    {
        say(QStringLiteral("axis %1 %2%3").arg(dx).arg(dy).arg(options.value(QStringLiteral("finish")).toBool() ? " finish" : ""));
    }
    void NotifyPointerAxisDiscrete(const QDBusObjectPath&, const QVariantMap&, uint axis, int steps)
    {
        say(QStringLiteral("axis-discrete %1 %2").arg(axis).arg(steps));
    }
    void NotifyKeyboardKeycode(const QDBusObjectPath&, const QVariantMap&, int keycode, uint state)
    {
        say(QStringLiteral("key %1 %2").arg(keycode).arg(state));
    }
    void NotifyKeyboardKeysym(const QDBusObjectPath&, const QVariantMap&, int keysym, uint state)
    {
        say(QStringLiteral("keysym %1 %2").arg(keysym).arg(state));
    }
};

class DisplayConfig : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Mutter.DisplayConfig")

public Q_SLOTS:
    void GetCurrentState(const QDBusMessage& message)
    {
        message.setDelayedReply(true);
        QFile primary(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/kestrow-test-primary"));
        if (!primary.open(QIODevice::ReadOnly)) {
            QDBusConnection::sessionBus().send(
                message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("No display configuration here.")));
            return;
        }
        const QString primaryName = QString::fromUtf8(primary.readAll()).trimmed();
        QList<LogicalMonitor> logical;
        QProcess swaymsg;
        swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_outputs")});
        swaymsg.waitForFinished(5000);
        for (const QJsonValue& output : QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).array()) {
            const QString name = output[QLatin1String("name")].toString();
            const QRect place = outputRect(name);
            LogicalMonitor monitor;
            monitor.x = place.x();
            monitor.y = place.y();
            monitor.primary = name == primaryName;
            monitor.monitors << MonitorId{name, QStringLiteral("kestrow"), QStringLiteral("headless"), QString()};
            logical << monitor;
        }
        QDBusConnection::sessionBus().send(message.createReply(
            {0u, QVariant::fromValue(QList<Monitor>()), QVariant::fromValue(logical), QVariantMap()}));
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<Stream>();
    qDBusRegisterMetaType<QList<Stream>>();
    qDBusRegisterMetaType<Pair>();
    qDBusRegisterMetaType<RestoreData>();
    qDBusRegisterMetaType<MonitorId>();
    qDBusRegisterMetaType<QList<MonitorId>>();
    qDBusRegisterMetaType<Mode>();
    qDBusRegisterMetaType<QList<Mode>>();
    qDBusRegisterMetaType<Monitor>();
    qDBusRegisterMetaType<QList<Monitor>>();
    qDBusRegisterMetaType<LogicalMonitor>();
    qDBusRegisterMetaType<QList<LogicalMonitor>>();
    qDBusRegisterMetaType<QList<double>>();
    // The interfaces of the one object the front end talks to.
    QObject portal;
    new ScreenCast(&portal);
    if (!qEnvironmentVariableIsEmpty("KESTROW_TEST_REMOTE_DESKTOP"))
        new RemoteDesktop(&portal);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal, QDBusConnection::ExportAdaptors)
        || !bus.registerService(QStringLiteral("org.freedesktop.impl.portal.desktop.kestrowtest")))
        return 1;
    DisplayConfig displayConfig;
    if (!bus.registerObject(QStringLiteral("/org/gnome/Mutter/DisplayConfig"), &displayConfig,
                            QDBusConnection::ExportAllSlots)
        || !bus.registerService(QStringLiteral("org.gnome.Mutter.DisplayConfig")))
        return 1;
    return app.exec();
}

#include "TestPortalBackend.moc"
