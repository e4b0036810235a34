#pragma once
#include "updater/Updater.h"

#include <memory>

class QWidget;

namespace kestrow {

class AppCore;
class HostModel;
struct StartupOptions;

// What the program's updater is made of: the build's feed, key and download page, the running
// bundle, and the update options of the command line.
Updater::Options updaterOptions(const StartupOptions& options);

// Creates the updater, wires its hooks to the host model and the main window, answers a viewer's
// request to update this computer, and starts it (notices, confirmation, schedule).
std::unique_ptr<Updater> wireUpdater(AppCore& core, HostModel& host, QWidget* mainWindow, Updater::Options options);

} // namespace kestrow
