#include "UpdaterWiring.h"

#include "ProgramQuit.h"
#include "StartupOptions.h"
#include "core/Clock.h"
#include "host/HostModel.h"
#include "viewer/ViewerModel.h"

#include <QPointer>
#include <QWidget>

namespace kestrow {

// A viewer's update request installs this long after the answer went out, so the answer
// reaches the viewer before the session ends.
constexpr std::chrono::milliseconds remoteInstallDelay{1500};

Updater::Options updaterOptions(const StartupOptions& options)
{
    QStringList arguments;
    if (options.afterUpdate)
        arguments << QStringLiteral("--after-update");
    if (options.noNetCheck)
        arguments << QStringLiteral("--no-net-check");
    Updater::Options updater = Updater::Options::forThisProgram(arguments);
    // Ends the program even while its window is shown (the swap waits for it to be gone).
    updater.terminate = quitProgram;
    return updater;
}

std::unique_ptr<Updater> wireUpdater(AppCore& core, HostModel& host, ViewerModel& viewer, QWidget* mainWindow,
                                     Updater::Options options)
{
    auto updater = std::make_unique<Updater>(core, std::move(options));
    QPointer<HostModel> weakHost(&host);
    QPointer<ViewerModel> weakViewer(&viewer);
    QPointer<QWidget> window(mainWindow);
    QPointer<Updater> weakUpdater(updater.get());

    // Busy while someone is connected to this computer or this computer to another.
    updater->isBusy = [weakHost, weakViewer] {
        return (weakHost && weakHost->activeViewer().has_value()) || (weakViewer && !weakViewer->sessions().empty());
    };
    updater->windowVisible = [window] { return window && window->isVisible(); };
    updater->willRestart = [weakHost] {
        if (weakHost)
            weakHost->endSession(QStringLiteral("Kestrow is updating"));
    };
    host.onUpdateRequest = [weakUpdater](HostModel::Answer reply) {
        if (!weakUpdater) {
            reply(false);
            return;
        }
        weakUpdater->check(true, false, [weakUpdater, reply](bool found) {
            reply(found);
            if (!found)
                return;
            Clock::current().schedule(remoteInstallDelay, [weakUpdater] {
                if (weakUpdater)
                    weakUpdater->install();
            });
        });
    };
    return updater;
}

} // namespace kestrow
