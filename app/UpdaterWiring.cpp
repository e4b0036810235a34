#include "UpdaterWiring.h"

#include "StartupOptions.h"
#include "core/Clock.h"
#include "host/HostModel.h"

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
    return Updater::Options::forThisProgram(arguments);
}

std::unique_ptr<Updater> wireUpdater(AppCore& core, HostModel& host, QWidget* mainWindow, Updater::Options options)
{
    auto updater = std::make_unique<Updater>(core, std::move(options));
    QPointer<HostModel> weakHost(&host);
    QPointer<QWidget> window(mainWindow);
    QPointer<Updater> weakUpdater(updater.get());

    updater->isBusy = [weakHost] { return weakHost && weakHost->activeViewer().has_value(); };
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
    updater->start();
    return updater;
}

} // namespace kestrow
