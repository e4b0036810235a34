#include "AppDelegate.h"

#include "InstanceChannel.h"
#include "MainWindow.h"
#include "account/AppCore.h"
#include "core/DeviceIdentity.h"
#include "core/Log.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

namespace kestrow {

AppDelegate::AppDelegate(StartupOptions options, QObject* parent)
    : QObject(parent)
    , options_(std::move(options))
    , core_(std::make_unique<AppCore>())
{
}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::finishLaunching()
{
    // A second start of the same profile hands what it was given to the running one.
    instance_ = std::make_unique<InstanceChannel>(core_->env().suiteName());
    QStringList handOver = options_.openedFiles;
    if (options_.importPath)
        handOver.prepend(*options_.importPath);
    if (instance_->forwardToRunning(handOver)) {
        klog("app: handed over to the running instance");
        return false;
    }
    instance_->listen([this](const QStringList& files) { openFiles(files); });

    klog(QStringLiteral("app: device id ") + DeviceIdentity::id(core_->identity().pub()));

    mainWindow_ = std::make_unique<MainWindow>(*core_);
    QObject::connect(mainWindow_.get(), &MainWindow::closed, this, &AppDelegate::lastWindowClosed);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = mainWindow_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        mainWindow_->move(frame.topLeft());
    }

    // Start-time rules: an explicit import replaces connecting with the stored settings.
    if (options_.importPath)
        core_->importSetup(*options_.importPath);
    else if (core_->configured())
        core_->connect();

    for (const QString& path : options_.openedFiles)
        if (isSetupFileName(path))
            core_->importSetup(path);

    if (!options_.noWindow || !options_.openedFiles.isEmpty())
        showMain();
    return true;
}

void AppDelegate::openFiles(const QStringList& paths)
{
    for (const QString& path : paths)
        if (isSetupFileName(path))
            core_->importSetup(path);
    showMain();
}

void AppDelegate::showMain()
{
    if (!mainWindow_)
        return;
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->activateWindow();
}

bool AppDelegate::shouldTerminateAfterLastWindowClosed() const
{
    // Until this computer can be controlled there is nothing to keep running for.
    return true;
}

void AppDelegate::lastWindowClosed()
{
    if (shouldTerminateAfterLastWindowClosed())
        QApplication::quit();
}

} // namespace kestrow
