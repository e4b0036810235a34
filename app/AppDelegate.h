#pragma once
#include "StartupOptions.h"

#include <QObject>
#include <QStringList>
#include <memory>

namespace kestrow {

class AppCore;
class HostModel;
class InstanceChannel;
class MainWindow;
class Updater;

// Owns the one core and the main window, runs the launch sequence and the start-time rules, and
// takes setup files opened while the program runs.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(StartupOptions options, QObject* parent = nullptr);
    ~AppDelegate() override;

    AppCore& core() { return *core_; }
    // Built from the core on first use, the same one afterwards.
    HostModel& host();
    MainWindow* mainWindow() const { return mainWindow_.get(); }

    // The launch sequence; returns false when another instance took over this start.
    bool finishLaunching();
    // Files handed to the program: setup files are imported, then the main window is shown.
    void openFiles(const QStringList& paths);
    void showMain();

private:
    void lastWindowClosed();
    bool shouldTerminateAfterLastWindowClosed();
    void willTerminate();

    StartupOptions options_;
    std::unique_ptr<AppCore> core_;
    std::unique_ptr<HostModel> host_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<InstanceChannel> instance_;
};

} // namespace kestrow
