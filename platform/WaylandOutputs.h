#pragma once
#include <cstddef>

namespace kestrow::wayland {

// How many outputs the compositor of $WAYLAND_DISPLAY announces (0 without one).
std::size_t outputCount();

} // namespace kestrow::wayland
