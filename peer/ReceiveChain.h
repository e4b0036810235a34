#pragma once
#include "FrameTiming.h"
#include "GstHandles.h"
#include "PictureIntegrity.h"
#include "core/VideoFrame.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrow {

// The elements behind one received video track: webrtcbin → depayloader → decoder → appsink,
// the renderers and the counters the link statistics read. Internal to the peer link.
struct ReceiveChain {
    QString trackId;
    QString mid;
    std::uint32_t ssrc = 0;

    FrameRateMeter decoded;
    FreezeCounter freezes;
    std::atomic<std::uint64_t> framesIn{0}; // access units handed to the decoder
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::atomic<std::uint64_t> withheld{0}; // decoded pictures not shown: something was missing

    // Streaming thread only: which pictures are whole, and when a key frame was last asked for.
    PictureIntegrity integrity;
    std::int64_t lastKeyFrameRequestNs = 0;
    bool havePictureTime = false;
    std::uint32_t pictureRtpTime = 0; // RTP timestamp of the picture being received
    GstClockTime pictureTime = 0;     // the time all its packets carry
    gst::PadRef depaySink;

    std::recursive_mutex renderMutex; // held while a picture is delivered
    std::vector<std::shared_ptr<VideoFrameSink>> renderers;

    // Builds the chain in the bin that holds `webrtc` and links `pad` (a new receiving pad) to it.
    static std::shared_ptr<ReceiveChain> create(GstElement* webrtc, GstPad* pad, const QString& trackId,
                                                const QString& mid, std::uint32_t ssrc);
    std::uint64_t framesDropped();
    // Asks the sender for a key frame (a picture-loss indication); any thread.
    void requestKeyFrame();
};

} // namespace kestrow
