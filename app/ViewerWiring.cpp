#include "ViewerWiring.h"

#include "viewer/ViewerModel.h"

namespace kestrow {

std::unique_ptr<ViewerModel> wireViewer(AppCore& core) { return std::make_unique<ViewerModel>(core); }

} // namespace kestrow
