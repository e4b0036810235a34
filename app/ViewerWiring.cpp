#include "ViewerWiring.h"

#include "core/Log.h"
#include "viewer/ViewerModel.h"

namespace kestrow {

namespace {

// scripts/run.sh names the demonstration host it started: the viewer opens it as soon as it is
// online, once, as if the user had double-clicked its row.
void openDemoHostWhenOnline(ViewerModel& viewer)
{
    const QString hostId = qEnvironmentVariable("KESTROW_DEMO_OPEN");
    if (hostId.isEmpty())
        return;
    auto opened = std::make_shared<bool>(false);
    QObject::connect(&viewer, &ViewerModel::changed, &viewer, [&viewer, hostId, opened] {
        if (*opened)
            return;
        for (const DeviceInfo& device : viewer.devices())
            if (device.id == hostId) {
                *opened = true;
                klog(QStringLiteral("app: opening the demonstration host ") + hostId);
                // Not from inside the list's own change notice.
                QMetaObject::invokeMethod(&viewer, [&viewer, device] { viewer.open(device); }, Qt::QueuedConnection);
                return;
            }
    });
}

} // namespace

std::unique_ptr<ViewerModel> wireViewer(AppCore& core)
{
    auto viewer = std::make_unique<ViewerModel>(core);
    openDemoHostWhenOnline(*viewer);
    return viewer;
}

} // namespace kestrow
