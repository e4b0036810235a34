/*
 * Measures buffering delay with probes on both pads of a jitter buffer. The sink probe notes when
 * an RTP time first arrives; the src probe looks it up when it first leaves and adds the
 * difference to running totals. The two pads can be driven by different threads, so the meter's
 * state is behind one mutex.
 */
#include "JitterMeter.h"

#include "FrameTiming.h"

#include <gst/rtp/gstrtpbuffer.h>

namespace kestrow {
namespace {

bool rtpTimeOf(GstBuffer* buffer, std::uint32_t& time)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return false;
    time = gst_rtp_buffer_get_timestamp(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    return true;
}

template <bool Arriving> GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    // The probe holds only a weak reference, so it does not keep the meter alive; once the last
    // owner lets go, buffers pass uncounted.
    auto meter = static_cast<std::weak_ptr<JitterMeter>*>(data)->lock();
    if (!meter)
        return GST_PAD_PROBE_OK;
    const std::int64_t now = monotonicNs();
    auto one = [&](GstBuffer* buffer) {
        std::uint32_t time = 0;
        if (!rtpTimeOf(buffer, time))
            return;
        if (Arriving)
            meter->arrived(time, now);
        else
            meter->left(time, now);
    };
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            one(gst_buffer_list_get(list, i));
    } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        one(buffer);
    }
    return GST_PAD_PROBE_OK;
}

void releaseWeak(gpointer data) { delete static_cast<std::weak_ptr<JitterMeter>*>(data); }

} // namespace

std::shared_ptr<JitterMeter> JitterMeter::attach(GstElement* jitterBuffer)
{
    auto meter = std::make_shared<JitterMeter>();
    const auto types = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
    gst::PadRef sink(gst_element_get_static_pad(jitterBuffer, "sink"));
    gst::PadRef src(gst_element_get_static_pad(jitterBuffer, "src"));
    // An element lacking either pad still gets a meter, one without probes, rather than a null
    // pointer.
    if (!sink || !src)
        return meter;
    gst_pad_add_probe(sink.get(), types, probe<true>, new std::weak_ptr<JitterMeter>(meter), releaseWeak);
    gst_pad_add_probe(src.get(), types, probe<false>, new std::weak_ptr<JitterMeter>(meter), releaseWeak);
    return meter;
}

JitterMeter::Totals JitterMeter::totals()
{
    std::lock_guard lock(mutex_);
    return totals_;
}

void JitterMeter::arrived(std::uint32_t rtpTime, std::int64_t nowNs)
{
    std::lock_guard lock(mutex_);
    // Packets of one picture share their RTP time; only the first arrival counts.
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it)
        if (it->first == rtpTime)
            return;
    if (anyLeft_ && rtpTime == lastLeft_)
        return; // a late packet of a picture already let out
    waiting_.emplace_back(rtpTime, nowNs);
    // Pictures that never leave would pile up here, so only the newest 256 are kept.
    while (waiting_.size() > 256)
        waiting_.pop_front();
}

void JitterMeter::left(std::uint32_t rtpTime, std::int64_t nowNs)
{
    std::lock_guard lock(mutex_);
    // Further packets of the picture that left last; only its first one is measured.
    if (anyLeft_ && rtpTime == lastLeft_)
        return;
    anyLeft_ = true;
    lastLeft_ = rtpTime;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->first == rtpTime) {
            totals_.delaySeconds += double(nowNs - it->second) / 1e9;
            ++totals_.emitted;
            // Entries before the match go too, as the buffer has moved past them. With 100, 200
            // and 300 waiting, 200 leaving 50 ms after its arrival adds 0.05 s and keeps only 300.
            waiting_.erase(waiting_.begin(), it + 1);
            return;
        }
    }
}

} // namespace kestrow
