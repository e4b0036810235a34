// Kestrow: the desktop application.
#include "AppDelegate.h"
#include "QuitOnSignal.h"
#include "StartupOptions.h"
#include "UpdaterWiring.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrow"));
    QApplication::setDesktopFileName(QStringLiteral("com.marlix.kestrow"));
    // Closing the main window only hides it; the delegate decides when the program ends.
    QApplication::setQuitOnLastWindowClosed(false);

    const kestrow::StartupOptions options = kestrow::StartupOptions::parse(app.arguments().mid(1));
    kestrow::AppDelegate delegate(options, kestrow::updaterOptions(options));
    if (!delegate.finishLaunching())
        return 0;
    kestrow::QuitOnSignal quitOnSignal;
    return app.exec();
}
