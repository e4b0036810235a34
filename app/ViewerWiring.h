#pragma once
#include <memory>

namespace kestrow {

class AppCore;
class MainWindow;
class ViewerModel;

// The viewer's part of the launch: the one viewer model, built from the core, and the main
// window's Computers tab, first and selected.
std::unique_ptr<ViewerModel> wireViewer(AppCore& core, MainWindow& window);

} // namespace kestrow
