/*
 * Tells a live link from a silent one. Pad probes on the ICE sources bump a shared counter as data
 * arrives; the watch is told at each look whether anything came and turns the length of the
 * silence into a link state. States from ICE, from silence and from the owner pass through one
 * gate, which drops repeats.
 */
#include "LinkLiveness.h"

#include "GstHandles.h"
#include "PeerSteps.h"

#include <atomic>
#include <functional>
#include <memory>

namespace kestrow {

std::optional<LinkState> LivenessWatch::report(LinkState state)
{
    // After failed or closed the watch stays mute, even for a forced state, so a link reported
    // dead is not reported alive again.
    if (final_ || state == reported_)
        return std::nullopt;
    reported_ = state;
    final_ = state == LinkState::failed || state == LinkState::closed;
    return state;
}

std::optional<LinkState> LivenessWatch::iceState(LinkState state, std::int64_t nowMs)
{
    ice_ = state;
    // Starts the silence from now; otherwise the first check would measure from 0 and could fail a
    // new link at once.
    if (state == LinkState::connected)
        lastHeardMs_ = nowMs;
    return report(state);
}

std::optional<LinkState> LivenessWatch::check(std::int64_t nowMs, bool received)
{
    // While ICE itself reports anything but connected, its state stands and silence is not judged.
    if (ice_ != LinkState::connected)
        return std::nullopt;
    if (received) {
        lastHeardMs_ = nowMs;
        return report(LinkState::connected);
    }
    const std::int64_t silent = nowMs - lastHeardMs_;
    // Last heard at 10000, a look at 14000 gives disconnected and one at 40000 failed. The longer
    // limit is tested first because such a silence also meets the shorter one.
    if (silent >= failAfterMs)
        return report(LinkState::failed);
    if (silent >= disconnectAfterMs)
        return report(LinkState::disconnected);
    return std::nullopt;
}

std::optional<LinkState> LivenessWatch::force(LinkState state) { return report(state); }

namespace peerlink {
namespace {

constexpr const char* watchedMark = "kestrow-watched";
constexpr guint64 rtcpIntervalNs = 1'000'000'000;
constexpr guint maxSessions = 16;

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

GstPadProbeReturn countIncoming(GstPad*, GstPadProbeInfo*, gpointer data)
{
    (*static_cast<Counter*>(data))->fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

bool isIceSource(GstElement* element)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") == 0;
}

void markOnce(gpointer object, const std::function<void()>& first)
{
    // The mark lives on the object itself, so calling watchIncoming again adds no second probe and
    // sets up only newcomers.
    if (g_object_get_data(G_OBJECT(object), watchedMark))
        return;
    g_object_set_data(G_OBJECT(object), watchedMark, GINT_TO_POINTER(1));
    first();
}

} // namespace

void watchIncoming(GstElement* webrtc, GstElement* rtpbin, PeerLink& link)
{
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (isIceSource(element))
            markOnce(element, [&] {
                gst::PadRef pad(gst_element_get_static_pad(element, "src"));
                // The probe owns its own copy of the shared counter, deleted along with the probe,
                // so counting does not depend on the link's lifetime.
                if (pad)
                    gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                      countIncoming, new Counter(link.received),
                                      [](gpointer data) { delete static_cast<Counter*>(data); });
            });
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);

    if (!rtpbin)
        return;
    for (guint id = 0; id < maxSessions; ++id) {
        GObject* session = nullptr;
        g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
        // The signal hands over a reference, which this releases on each pass.
        gst::GObjectRef<GObject> hold(session);
        if (session && gst::hasProperty(session, "rtcp-min-interval"))
            markOnce(session, [&] { g_object_set(session, "rtcp-min-interval", rtcpIntervalNs, nullptr); });
    }
}

} // namespace peerlink
} // namespace kestrow
