#pragma once
#include <gst/gst.h>

namespace kestrow {

// Enlarges the socket buffers of the path each ICE transport of `webrtc` selects. A key frame of
// a large screen is a burst of a few hundred kilobytes, more than the default receive buffer holds;
// each packet lost there costs a stall or broken pictures until the next key frame.
void enlargeSelectedSocketBuffers(GstElement* webrtc);

} // namespace kestrow
