#pragma once
#include "StatsReport.h"

#include <gst/gst.h>

namespace kestrow {

struct PeerLink;

// Turns webrtcbin's "get-stats" reply into a report under the standard statistics names, adding
// what webrtcbin does not count from the link's own pipeline: picture sizes and rates, encoder and
// decoder names, dropped pictures, freezes and the jitter-buffer hold. webrtcbin lists only the
// candidate pair each transport selected; that pair counts as nominated and succeeded.
StatsReport statsReportFrom(const GstStructure* reply, PeerLink& link);

} // namespace kestrow
