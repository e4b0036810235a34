#pragma once

namespace kestrow::x11 {

// Screen capture works when the X display opens and offers MIT-SHM and DAMAGE (the Linux side of
// the Screen Recording permission).
bool screenCaptureAvailable();

// Input injection works when the X display opens and offers XTEST (the Linux side of the
// Accessibility permission).
bool inputInjectionAvailable();

} // namespace kestrow::x11
