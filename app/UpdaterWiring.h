#pragma once
#include "updater/Updater.h"

#include <memory>

class QWidget;

namespace kestrow {

class AppCore;
class HostModel;
class ViewerModel;
struct StartupOptions;

// What the program's updater is made of: the build's feed, key and download page, the running
// bundle, and the update options of the command line.
Updater::Options updaterOptions(const StartupOptions& options);

// Creates the updater, wires its hooks to the host model, the viewer model and the main window,
// and answers a viewer's request to update this computer. The caller starts it.
std::unique_ptr<Updater> wireUpdater(AppCore& core, HostModel& host, ViewerModel& viewer, QWidget* mainWindow,
                                     Updater::Options options);

} // namespace kestrow
