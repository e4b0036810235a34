#pragma once
// Internal to the peer link: stopping a closed link's pipeline after a grace.
#include "GstHandles.h"

#include <chrono>

namespace kestrow::peerlink {

// Stops `pipeline` once `grace` is over on the current clock, so that the channels' closing still
// reaches the other side. At the latest it stops when the application object goes: after that
// no timer runs, and a pipeline still playing at exit runs on while the libraries' exit handlers
// (OpenSSL's among them) tear down what its threads use. Main thread only.
void stopPipelineSoon(gst::ElementRef pipeline, std::chrono::milliseconds grace);

} // namespace kestrow::peerlink
