#include "ViewerWiring.h"

#include "ComputersTab.h"
#include "MainWindow.h"
#include "viewer/ViewerModel.h"

#include <QTabWidget>

namespace kestrow {

std::unique_ptr<ViewerModel> wireViewer(AppCore& core, MainWindow& window)
{
    auto viewer = std::make_unique<ViewerModel>(core);
    window.tabs()->insertTab(0, new ComputersTab(core, *viewer, window.tabs()), QStringLiteral("Computers"));
    window.tabs()->setCurrentIndex(0);
    return viewer;
}

} // namespace kestrow
