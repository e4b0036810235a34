#pragma once
#include "StartupOptions.h"
#include "updater/Updater.h"

#include <QObject>
#include <QStringList>
#include <memory>

namespace kestrow {

class AppCore;
class HostModel;
class InstanceChannel;
class MainMenu;
class MainWindow;
class StatusItem;
class VideoOut;
class ViewerModel;

// Owns the one core, the models built from it, the main window, the menus and the status item;
// runs the launch sequence and the start-time rules, decides when the program ends, and takes
// setup files opened while the program runs.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // `updaterOptions`: what the updater is made of (the build's feed and key, this program).
    AppDelegate(StartupOptions options, Updater::Options updaterOptions, QObject* parent = nullptr);
    ~AppDelegate() override;

    AppCore& core() { return *core_; }
    // Built from the core on first use, the same ones afterwards.
    HostModel& host();
    ViewerModel& viewer();
    MainWindow* mainWindow() const { return mainWindow_.get(); }
    StatusItem* statusItem() const { return statusItem_.get(); }
    MainMenu* menu() const { return menu_.get(); }
    Updater* updater() const { return updater_.get(); }

    // The launch sequence; returns false when this start ends at once: another instance took it
    // over, or one runs that could not take it (then exitStatus() is 1).
    bool finishLaunching();
    int exitStatus() const { return exitStatus_; }
    // Files handed to the program: setup files are imported, then the main window is shown.
    void openFiles(const QStringList& paths);
    void showMain();
    void refreshStatusItem();

private:
    bool handOverToRunningInstance();
    void buildMenu();
    void lastWindowClosed();
    bool shouldTerminateAfterLastWindowClosed();
    void willTerminate();

    StartupOptions options_;
    Updater::Options updaterOptions_;
    std::unique_ptr<AppCore> core_;
    std::unique_ptr<ViewerModel> viewer_;
    std::unique_ptr<HostModel> host_;
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<VideoOut> videoOut_;
    std::unique_ptr<MainMenu> menu_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::unique_ptr<StatusItem> statusItem_;
    std::unique_ptr<InstanceChannel> instance_;
    int exitStatus_ = 0;
};

} // namespace kestrow
