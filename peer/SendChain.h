#pragma once
#include "FrameTiming.h"
#include "GstHandles.h"
#include "SendRateControl.h"
#include "core/VideoFrame.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kestrow {

// The elements behind one display track: appsrc → encoder → payloader → webrtcbin, with the
// counters the link statistics read. Internal to the peer link.
struct SendChain {
    static constexpr int streamFramesPerSecond = 60; // the rate the stream's caps give
    QString trackId;
    int payloadType = 96;
    std::uint32_t ssrcValue = 0;
    gst::ElementRef appsrc;
    gst::ElementRef encoder;
    gst::ElementRef payloader;
    gst::ObjectRef<GstWebRTCRTPTransceiver> transceiver;

    FrameRateLimiter limiter;
    FrameRateMeter captured; // pictures pushed in
    FrameRateMeter encoded;  // pictures out of the encoder
    std::atomic<std::uint64_t> keyFrames{0};
    std::atomic<std::uint64_t> keyFrameRequests{0}; // requests passed to the encoder
    std::atomic<std::int64_t> lastKeyFrameRequestNs{0};
    std::atomic<std::uint64_t> lastKeyFrameBytes{0};
    std::atomic<int> allowedKbps{0}; // what applyRate() last gave the stream
    std::atomic<int> maxBitrateKbps{0}; // the link's cap; `rate` chooses below it
    std::atomic<std::uint64_t> encodedBytes{0};
    std::atomic<std::uint64_t> reports{0}; // receiver report blocks about this stream
    std::atomic<bool> stopped{false};
    // Whether the receiver can read what is sent: both ends' encryption is up.
    std::atomic<bool> flowing{false};

    std::mutex rateMutex; // guards the five below
    SendRateControl rate{0}; // given the cap in create()
    int maxFps = 0;
    int encoderBitrateKbps = 0;
    std::int64_t firstReportMs = 0;
    bool startedUp = false; // the encoder's start-up allowance is over
    void applyRate(); // with rateMutex held

    std::mutex formatMutex; // caps changes and pushes, so a picture never meets older caps
    PixelFormat format = PixelFormat::NV12;
    int width = 0;
    int height = 0;
    std::atomic<int> sentWidth{0};
    std::atomic<int> sentHeight{0};

    // Builds the chain inside `pipeline` and links it to a new sink pad of `webrtc`.
    static std::shared_ptr<SendChain> create(GstBin* pipeline, GstElement* webrtc, const QString& trackId,
                                             int payloadType, int maxBitrateKbps);

    // Pictures pushed before start() are dropped, not encoded: the encoder's first picture is then
    // the key frame that opens the stream, with the encoder's whole start-up allowance.
    void push(const VideoFrame& frame);
    // The receiver can read what is sent from now on.
    void start();
    void setLimits(int maxBitrateKbps, int maxFps);
    // What the receiver reported about this stream: the share of packets lost since its previous
    // report and the round trip. The encoder's rate and picture rate follow.
    void receiverReport(double fractionLost, double roundTripMs);
    void requestKeyFrame();
    std::uint32_t ssrc() const { return ssrcValue; }
    // Packets resent on the other side's request, over the whole connection.
    std::uint64_t retransmissions() const;
    // The caps of this track's media section: H.264 as offered, with the payload type and SSRC.
    gst::CapsRef sectionCaps() const;
    QString mid() const;
};

// Wraps a frame's planes into a buffer that holds the frame's storage: no pixel is copied.
GstBuffer* wrapVideoFrame(const VideoFrame& frame);

} // namespace kestrow
