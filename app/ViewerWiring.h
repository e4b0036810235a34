#pragma once
#include <memory>

namespace kestrow {

class AppCore;
class ViewerModel;

// The viewer's part of the launch: the one viewer model, built from the core.
std::unique_ptr<ViewerModel> wireViewer(AppCore& core);

} // namespace kestrow
