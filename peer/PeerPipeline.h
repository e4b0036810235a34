#pragma once
#include "GstHandles.h"
#include "Peer.h"

#include <utility>
#include <vector>

namespace kestrow {

// The GStreamer objects a Peer owns, used on the main thread only.
struct Peer::Pipeline {
    gst::ElementRef pipeline;
    gst::ElementRef webrtc;
    gst::ElementRef rtpbin;
    std::vector<std::pair<GstElement*, gulong>> handlers; // on webrtc and rtpbin, both held above
};

} // namespace kestrow
