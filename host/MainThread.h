#pragma once
#include <functional>
#include <memory>

namespace kestrow {

// Runs `task` later on the main thread, unless what `alive` watches is gone by then. Any thread.
void postToMain(std::weak_ptr<void> alive, std::function<void()> task);

} // namespace kestrow
