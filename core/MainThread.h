#pragma once
#include <functional>
#include <memory>

namespace kestrow {

// Runs `task` on the main thread, after what is already queued there; from any thread.
void postToMain(std::function<void()> task);
// The same, unless what `alive` watches is gone by the time the task runs.
void postToMain(std::weak_ptr<void> alive, std::function<void()> task);

} // namespace kestrow
