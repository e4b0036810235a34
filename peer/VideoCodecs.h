#pragma once
#include "GstHandles.h"

#include <QString>
#include <optional>

namespace kestrow {

// The profile-level-id an H.264 encoder runs with: the negotiated one ("640c1f" when absent) with
// its level digits replaced by "34" (level 5.2), so that 2560x1440 at 60 pictures a second stays
// within the level. The offer itself always advertises Constrained Baseline (42e01f).
QString encoderProfileLevelId(const std::optional<QString>& negotiated);

// The caps profile name for a profile-level-id (constrained-baseline, baseline, main, high…).
QString capsProfileName(const QString& profileLevelId);

// The profile-level-id every video section offers: Constrained Baseline, level 3.1.
inline constexpr const char* offeredProfileLevelId = "42e01f";

// Picks and configures the video encoder and decoder elements, once per process: a VA-API H.264
// encoder when the machine has one, else x264 tuned for zero latency, else OpenH264.
class VideoCodecs {
public:
    static const VideoCodecs& shared();

    bool canEncode() const { return !encoder_.isEmpty(); }
    QString encoderName() const { return encoder_; }
    QString decoderName() const { return QStringLiteral("avdec_h264"); }

    // A configured encoder for the given profile-level-id and bit-rate cap.
    gst::ElementRef createEncoder(int maxBitrateKbps) const;
    // The caps the encoder's output is held to (profile and level 5.2 from the rule above).
    gst::CapsRef encoderOutputCaps(const std::optional<QString>& negotiatedProfileLevelId) const;
    void setMaxBitrate(GstElement* encoder, int kbps) const;
    // Ends the start-up allowance: from now on a picture gets the usual share of the rate.
    void endStartUp(GstElement* encoder) const;
    // The payloader's config-interval: -1 sends the parameter sets before every key-frame slice,
    // 0 leaves them to the encoder.
    int payloaderConfigInterval() const;
    gst::ElementRef createDecoder() const;

    // RTP caps of an H.264 video section with the given payload type.
    static gst::CapsRef rtpCaps(int payloadType);

private:
    VideoCodecs();
    QString encoder_;
    int threads_ = 1;
};

} // namespace kestrow
