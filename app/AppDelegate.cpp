#include "AppDelegate.h"

#include "CardVideoOut.h"
#include "HostWiring.h"
#include "InstanceChannel.h"
#include "MainMenu.h"
#include "MainWindow.h"
#include "ProgramQuit.h"
#include "StatusItem.h"
#include "UpdaterWiring.h"
#include "ViewerWiring.h"
#include "account/AppCore.h"
#include "core/DeviceIdentity.h"
#include "core/Log.h"
#include "host/HostModel.h"
#include "platform/LoginItem.h"
#include "viewer/ViewerModel.h"
#include "viewer/ViewerSession.h"
#include "viewer/ViewerWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include <cstdio>

namespace kestrow {

AppDelegate::AppDelegate(StartupOptions options, Updater::Options updaterOptions, QObject* parent)
    : QObject(parent)
    , options_(std::move(options))
    , updaterOptions_(std::move(updaterOptions))
    , core_(std::make_unique<AppCore>())
{
}

AppDelegate::~AppDelegate()
{
    // The viewer model closes its sessions as it goes, after the menus are gone.
    if (viewer_)
        viewer_->disconnect(this);
}

HostModel& AppDelegate::host()
{
    if (!host_) {
        host_ = std::make_unique<HostModel>(*core_);
        wireHost(*host_, this);
    }
    return *host_;
}

ViewerModel& AppDelegate::viewer()
{
    if (!viewer_)
        viewer_ = wireViewer(*core_);
    return *viewer_;
}

bool AppDelegate::handOverToRunningInstance()
{
    // A second start of the same profile hands what it was given to the running one.
    instance_ = std::make_unique<InstanceChannel>(core_->env().suiteName());
    // True when this start ends here: handed over, or an instance runs that could not take it.
    auto handOver = [this] {
        switch (instance_->forwardToRunning(options_.importPath, options_.openedFiles)) {
        case InstanceChannel::HandOver::handedOver:
            klog(QStringLiteral("app: handed over to the running instance"));
            return true;
        case InstanceChannel::HandOver::blocked:
            klog(QStringLiteral("app: not starting: ") + instance_->problem());
            std::fprintf(stderr, "%s\n", qPrintable(instance_->problem()));
            exitStatus_ = 1;
            return true;
        case InstanceChannel::HandOver::noneRunning:
            break;
        }
        return false;
    };
    if (handOver())
        return true;
    const bool listening = instance_->listen([this](const std::optional<QString>& importPath, const QStringList& files) {
        // A later start's "--import" is imported as at start, whatever the file's name.
        if (importPath)
            core_->importSetup(*importPath);
        openFiles(files);
    });
    // A start that began at the same moment got the name first: it is the running one.
    return !listening && handOver();
}

void AppDelegate::buildMenu()
{
    videoOut_ = std::make_unique<CardVideoOut>([this]() -> ViewerModel& { return viewer(); });
    menu_ = std::make_unique<MainMenu>([this]() -> ViewerModel& { return viewer(); }, *videoOut_);
    menu_->showMain = [this] { showMain(); };
    menu_->quit = quitProgram;
}

bool AppDelegate::finishLaunching()
{
    if (handOverToRunningInstance())
        return false;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::willTerminate);

    buildMenu();

    // Every session window gets the same menus as the main window; closing the last one may end
    // the program.
    QObject::connect(&viewer(), &ViewerModel::changed, this, [this] {
        for (const auto& [id, session] : viewer_->sessions())
            menu_->attach(&session->window());
    });
    QObject::connect(&viewer(), &ViewerModel::sessionClosed, this, &AppDelegate::lastWindowClosed);

    // From here on this computer answers session requests.
    QPointer<AppDelegate> self(this);
    host().onChange = [self] {
        if (self)
            self->refreshStatusItem();
    };

    klog(QStringLiteral("app: device id ") + DeviceIdentity::id(core_->identity().pub()));

    mainWindow_ = std::make_unique<MainWindow>(*core_);
    QObject::connect(mainWindow_.get(), &MainWindow::closed, this, &AppDelegate::lastWindowClosed);
    menu_->attach(mainWindow_.get());

    updater_ = wireUpdater(*core_, host(), viewer(), mainWindow_.get(), std::move(updaterOptions_));
    mainWindow_->setContent(viewer(), host(), *updater_);
    updater_->start();

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = mainWindow_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        mainWindow_->move(frame.topLeft());
    }

    statusItem_ = std::make_unique<StatusItem>(*core_, host());
    statusItem_->showMain = [this] { showMain(); };
    statusItem_->quit = quitProgram;
    refreshStatusItem();

    // Start-time rules: an explicit import replaces connecting with the stored settings.
    if (options_.importPath)
        core_->importSetup(*options_.importPath);
    else if (core_->configured())
        core_->connect();

    for (const QString& path : options_.openedFiles)
        if (isSetupFileName(path))
            core_->importSetup(path);

    // Started at login while control is allowed: stay in the background, the window hidden.
    if (platform::loginItem::takeStartedAtLogin() && host().allowControl()) {
        klog(QStringLiteral("app: started at login, window hidden"));
        return true;
    }

    if (!options_.noWindow || !options_.openedFiles.isEmpty())
        showMain();
    return true;
}

void AppDelegate::refreshStatusItem()
{
    if (statusItem_)
        statusItem_->refresh();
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
    mainWindow_->showNormal();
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
    // The last words of closing sessions ("bye") still sit in the socket's queue.
    core_->signaling().flush();
}

void AppDelegate::lastWindowClosed()
{
    // A viewer window still open is a window of this program too.
    const bool viewerWindows = viewer_ && !viewer_->sessions().empty();
    const bool mainVisible = mainWindow_ && mainWindow_->isVisible();
    if (!viewerWindows && !mainVisible && shouldTerminateAfterLastWindowClosed())
        quitProgram();
}

} // namespace kestrow
