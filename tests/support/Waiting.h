#pragma once
#include <functional>

namespace kestrow::test {

// Runs the event loop until `condition` holds or `timeoutMs` of real time pass (a safety net
// for socket traffic, never a measurement). Returns whether the condition held.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

} // namespace kestrow::test
