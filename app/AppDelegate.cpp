#include "AppDelegate.h"

#include "InstanceChannel.h"
#include "MainWindow.h"
#include "UpdaterWiring.h"
#include "account/AppCore.h"
#include "core/DeviceIdentity.h"
#include "core/Log.h"
#include "host/HostModel.h"
#include "platform/LoginItem.h"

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

HostModel& AppDelegate::host()
{
    if (!host_)
        host_ = std::make_unique<HostModel>(*core_);
    return *host_;
}

bool AppDelegate::finishLaunching()
{
    // A second start of the same profile hands what it was given to the running one.
    instance_ = std::make_unique<InstanceChannel>(core_->env().suiteName());
    auto handOver = [this] {
        if (!instance_->forwardToRunning(options_.importPath, options_.openedFiles))
            return false;
        klog(QStringLiteral("app: handed over to the running instance"));
        return true;
    };
    if (handOver())
        return false;
    const bool listening = instance_->listen([this](const std::optional<QString>& importPath, const QStringList& files) {
        // A later start's "--import" is imported as at start, whatever the file's name.
        if (importPath)
            core_->importSetup(*importPath);
        openFiles(files);
    });
    // A start that began at the same moment got the name first: it is the running one.
    if (!listening && handOver())
        return false;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::willTerminate);

    // From here on this computer answers session requests.
    host();

    klog(QStringLiteral("app: device id ") + DeviceIdentity::id(core_->identity().pub()));

    mainWindow_ = std::make_unique<MainWindow>(*core_);
    QObject::connect(mainWindow_.get(), &MainWindow::closed, this, &AppDelegate::lastWindowClosed);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = mainWindow_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        mainWindow_->move(frame.topLeft());
    }
    updater_ = wireUpdater(*core_, host(), mainWindow_.get(), updaterOptions(options_));

    // Start-time rules: an explicit import replaces connecting with the stored settings.
    if (options_.importPath)
        core_->importSetup(*options_.importPath);
    else if (core_->configured())
        core_->connect();

    for (const QString& path : options_.openedFiles)
        if (isSetupFileName(path))
            core_->importSetup(path);

    // Started at login while control is allowed: stay in the background, the window hidden.
    if (platform::loginItem::takeStartedAtLogin() && host().allowControl())
        return true;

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

bool AppDelegate::shouldTerminateAfterLastWindowClosed()
{
    // While this computer can be controlled it keeps running without a window.
    return !host().allowControl();
}

void AppDelegate::willTerminate()
{
    if (host_)
        host_->endSession(QStringLiteral("Kestrow quit"));
}

void AppDelegate::lastWindowClosed()
{
    if (shouldTerminateAfterLastWindowClosed())
        QApplication::quit();
}

} // namespace kestrow
