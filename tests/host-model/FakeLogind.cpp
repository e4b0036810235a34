// Plays logind's Manager on the session bus for the keep-awake tests: hands out inhibitor
// descriptors and reports on standard output what was asked and when each one is let go.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSocketNotifier>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

void report(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

class Manager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        // The caller holds the write end; when every copy of it is closed, the read end sees EOF.
        auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
        QObject::connect(notifier, &QSocketNotifier::activated, this, [notifier, readEnd = fds[0]] {
            char byte;
            if (::read(readEnd, &byte, 1) > 0)
                return;
            notifier->setEnabled(false);
            ::close(readEnd);
            report(QStringLiteral("released"));
        });
        report(QStringLiteral("inhibit %1|%2|%3|%4").arg(what, who, why, mode));
        QDBusUnixFileDescriptor handedOut(fds[1]); // keeps a copy of its own
        ::close(fds[1]);
        return handedOut;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Manager manager;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &manager, QDBusConnection::ExportAllSlots)
        || !bus.registerService(QStringLiteral("org.freedesktop.login1"))) {
        report(QStringLiteral("failed: ") + bus.lastError().message());
        return 1;
    }
    report(QStringLiteral("ready"));
    return app.exec();
}

#include "FakeLogind.moc"
