// Kestrow: the desktop application.
#include "AppDelegate.h"
#include "QuitOnSignals.h"
#include "StartupOptions.h"
#include "UpdaterWiring.h"
#include "core/Log.h"
#include "core/TlsTrust.h"
#include "updater/AppBundle.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    // Answered before the application object exists: they need no display.
    {
        QStringList arguments;
        for (int i = 1; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        const auto early = kestrow::StartupOptions::parse(arguments);
        if (early.help || early.version) {
            const QCoreApplication where(argc, argv); // no display: only for the program's folder
            const QString text = early.help
                ? kestrow::StartupOptions::usage()
                : kestrow::StartupOptions::versionLine(kestrow::bundle::runningBundlePath()) + u'\n';
            std::fputs(text.toLocal8Bit().constData(), stdout);
            return 0;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrow"));
    QApplication::setDesktopFileName(QStringLiteral("com.marlix.kestrow"));
    // Closing the main window only hides it; the delegate decides when the program ends.
    QApplication::setQuitOnLastWindowClosed(false);
    kestrow::trustEnvironmentCertificates();

    // Qt has taken its own options out of the arguments by now.
    auto options = kestrow::StartupOptions::parse(app.arguments().mid(1));
    for (const QString& unknown : options.unknownOptions) {
        const QString text = QStringLiteral("Kestrow: “%1” was not understood and is ignored (see Kestrow --help).").arg(unknown);
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        kestrow::klog(text);
    }
    auto updaterOptions = kestrow::updaterOptions(options);
    kestrow::AppDelegate delegate(std::move(options), std::move(updaterOptions));
    const kestrow::QuitOnSignals quitOnSignals;
    if (!delegate.finishLaunching())
        return delegate.exitStatus();
    return app.exec();
}
