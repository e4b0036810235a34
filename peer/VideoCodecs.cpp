#include "VideoCodecs.h"

#include <algorithm>
#include <sched.h>
#include <thread>

namespace kestrow {
namespace {

constexpr int vbvMs = 300;
constexpr int startUpVbvMs = 1000;

void setIfPresent(GstElement* element, const char* property, const QString& value)
{
    if (gst::hasProperty(element, property))
        gst_util_set_object_arg(G_OBJECT(element), property, value.toUtf8().constData());
}

} // namespace

QString encoderProfileLevelId(const std::optional<QString>& negotiated)
{
    const QString id = negotiated.value_or(QStringLiteral("640c1f"));
    return id.left(4) + QStringLiteral("34");
}

QString capsProfileName(const QString& profileLevelId)
{
    bool ok = false;
    const int profile = profileLevelId.left(2).toInt(&ok, 16);
    const int constraints = profileLevelId.mid(2, 2).toInt(nullptr, 16);
    if (!ok)
        return QStringLiteral("constrained-baseline");
    switch (profile) {
    case 0x42: return (constraints & 0x40) ? QStringLiteral("constrained-baseline") : QStringLiteral("baseline");
    case 0x4d: return QStringLiteral("main");
    case 0x58: return QStringLiteral("extended");
    case 0x64: return (constraints & 0x0c) == 0x0c ? QStringLiteral("constrained-high") : QStringLiteral("high");
    case 0x6e: return QStringLiteral("high-10");
    case 0x7a: return QStringLiteral("high-4:2:2");
    case 0xf4: return QStringLiteral("high-4:4:4");
    default: return QStringLiteral("constrained-baseline");
    }
}

const VideoCodecs& VideoCodecs::shared()
{
    static const VideoCodecs codecs;
    return codecs;
}

VideoCodecs::VideoCodecs()
{
    for (const char* name : {"vah264enc", "vaapih264enc", "x264enc", "openh264enc"}) {
        if (gst::hasFactory(name)) {
            encoder_ = QString::fromLatin1(name);
            break;
        }
    }
    // x264 gains little beyond 4 threads and loses well before 15. Count the cores this process
    // may run on, not the machine's.
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                   : int(std::thread::hardware_concurrency());
    threads_ = std::clamp(cores, 1, 4);
}

gst::ElementRef VideoCodecs::createEncoder(int maxBitrateKbps) const
{
    if (encoder_.isEmpty())
        return {};
    gst::ElementRef e = gst::makeElement(encoder_.toLatin1().constData());
    if (!e)
        return e;
    GstElement* enc = e.get();
    if (encoder_ == QLatin1String("x264enc")) {
        setIfPresent(enc, "tune", QStringLiteral("zerolatency"));
        setIfPresent(enc, "speed-preset", QStringLiteral("ultrafast"));
        setIfPresent(enc, "threads", QString::number(threads_));
        // Constant quality with the bit-rate as the cap: text stays sharp, still screens cost little.
        setIfPresent(enc, "pass", QStringLiteral("qual"));
        setIfPresent(enc, "quantizer", QStringLiteral("21"));
        // No periodic key frames and no intra refresh (which answers no key-frame request and
        // doubles the rate): a key frame comes when a receiver asks for one.
        setIfPresent(enc, "intra-refresh", QStringLiteral("false"));
        setIfPresent(enc, "key-int-max", QStringLiteral("2147483647"));
        setIfPresent(enc, "bframes", QStringLiteral("0"));
        // A picture may take at most 300 ms of the rate (see endStartUp): a key frame then
        // crosses a narrow path without a long freeze or a queue that overflows. Until the
        // stream has reached the receiver a second: at the starting rate the first key frames
        // came out blurred in 300 ms and starved the pictures after them for up to a second.
        setIfPresent(enc, "vbv-buf-capacity", QString::number(startUpVbvMs));
    } else if (encoder_ == QLatin1String("vah264enc")) {
        setIfPresent(enc, "rate-control", QStringLiteral("vbr"));
        setIfPresent(enc, "b-frames", QStringLiteral("0"));
        setIfPresent(enc, "key-int-max", QStringLiteral("0"));
        setIfPresent(enc, "target-usage", QStringLiteral("7"));
    } else if (encoder_ == QLatin1String("vaapih264enc")) {
        setIfPresent(enc, "rate-control", QStringLiteral("vbr"));
        setIfPresent(enc, "max-bframes", QStringLiteral("0"));
        setIfPresent(enc, "keyframe-period", QStringLiteral("0"));
        setIfPresent(enc, "tune", QStringLiteral("low-power"));
    } else if (encoder_ == QLatin1String("openh264enc")) {
        setIfPresent(enc, "usage-type", QStringLiteral("screen"));
        setIfPresent(enc, "complexity", QStringLiteral("low"));
        setIfPresent(enc, "rate-control", QStringLiteral("bitrate"));
        setIfPresent(enc, "gop-size", QStringLiteral("2147483647"));
        setIfPresent(enc, "multi-thread", QString::number(threads_));
    }
    setMaxBitrate(enc, maxBitrateKbps);
    return e;
}

void VideoCodecs::endStartUp(GstElement* encoder) const
{
    if (encoder && encoder_ == QLatin1String("x264enc"))
        setIfPresent(encoder, "vbv-buf-capacity", QString::number(vbvMs));
}

int VideoCodecs::payloaderConfigInterval() const
{
    // x264 writes the parameter sets into the stream before each key frame's first slice (see
    // encoderOutputCaps). The payloader would add them again before each further slice, and a
    // browser then starts a key frame at any slice with parameter sets: when a packet of the
    // first slice was lost, it decodes the rest alone and builds every later picture on a key
    // frame with a hole in it, with no key-frame request.
    return encoder_ == QLatin1String("x264enc") ? 0 : -1;
}

void VideoCodecs::setMaxBitrate(GstElement* encoder, int kbps) const
{
    if (!encoder || !gst::hasProperty(encoder, "bitrate"))
        return;
    // OpenH264 counts bits per second, the others kilobits.
    const qint64 value = encoder_ == QLatin1String("openh264enc") ? qint64(kbps) * 1000 : kbps;
    setIfPresent(encoder, "bitrate", QString::number(value));
}

gst::CapsRef VideoCodecs::encoderOutputCaps(const std::optional<QString>& negotiatedProfileLevelId) const
{
    const QString profile = capsProfileName(encoderProfileLevelId(negotiatedProfileLevelId));
    const QString level = QStringLiteral("5.2");
    gst::CapsRef caps(gst_caps_new_simple("video/x-h264", "profile", G_TYPE_STRING, profile.toUtf8().constData(),
                                          "level", G_TYPE_STRING, level.toUtf8().constData(), nullptr));
    // In byte-stream form x264 repeats the parameter sets with every key frame.
    if (encoder_ == QLatin1String("x264enc"))
        gst_caps_set_simple(caps.get(), "stream-format", G_TYPE_STRING, "byte-stream", nullptr);
    return caps;
}

gst::ElementRef VideoCodecs::createDecoder() const
{
    gst::ElementRef d = gst::makeElement("avdec_h264");
    if (d) {
        // Slice threads add no delay; frame threads would hold pictures back.
        setIfPresent(d.get(), "thread-type", QStringLiteral("slice"));
        setIfPresent(d.get(), "max-threads", QString::number(std::min(threads_, 2)));
        setIfPresent(d.get(), "output-corrupt", QStringLiteral("false"));
    }
    return d;
}

gst::CapsRef VideoCodecs::rtpCaps(int payloadType)
{
    return gst::CapsRef(gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
        "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, payloadType, "packetization-mode",
        G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, offeredProfileLevelId,
        "level-asymmetry-allowed", G_TYPE_STRING, "1", "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE,
        "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr));
}

} // namespace kestrow
