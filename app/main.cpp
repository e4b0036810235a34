// Kestrow: the desktop application.
#include "AppDelegate.h"
#include "StartupOptions.h"
#include "core/TlsTrust.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrow"));
    QApplication::setDesktopFileName(QStringLiteral("com.marlix.kestrow"));
    // Closing the main window only hides it; the delegate decides when the program ends.
    QApplication::setQuitOnLastWindowClosed(false);
    kestrow::trustEnvironmentCertificates();

    kestrow::AppDelegate delegate(kestrow::StartupOptions::parse(app.arguments().mid(1)));
    if (!delegate.finishLaunching())
        return delegate.exitStatus();
    return app.exec();
}
