/*
 * Turns each webrtcbin reply into the next request of an exchange. A created offer is rewritten,
 * set as the local description and handed to the completion as text; a remote offer, once applied,
 * first leads to create-answer, whose result takes the same path. Every request carries its own
 * Exchange, since the one a step receives is deleted with its promise. A step that finds the link
 * closed or its promise failed ends the chain without finishing the completion.
 */
#include "PeerSteps.h"

#include "Completion.h"
#include "SdpMessageSize.h"
#include "SdpTracks.h"
#include "core/Log.h"

// The offer/answer steps, carried from one webrtcbin promise to the next on webrtcbin's thread.
namespace kestrow::peerlink {
namespace {

constexpr const char* streamId = "kestrow";

// A reply without any structure counts as success; failure is a promise that ended unreplied or a
// reply with an "error" field.
bool promiseFailed(GstPromise* promise, QString* why = nullptr)
{
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        if (why)
            *why = QStringLiteral("no reply");
        return true;
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        gst::Error error;
        gst_structure_get(reply, "error", G_TYPE_ERROR, error.out(), nullptr);
        if (why)
            *why = gst::text(error ? error->message : "unknown error");
        return true;
    }
    return false;
}

QString sdpText(const GstWebRTCSessionDescription* description)
{
    gst::String text(gst_sdp_message_as_text(description->sdp));
    return gst::text(text.get());
}

// Runs when the promise is freed, dropping its share of the link, the element and the completion.
void releaseExchange(gpointer data) { delete static_cast<Exchange*>(data); }

// Sets `sdp` as the local description, then completes with it.
void setLocal(Exchange& ex, GstWebRTCSDPType type, const QString& sdp)
{
    gst::DescriptionRef description = parseDescription(type, sdp);
    if (!description)
        return;
    {
        std::lock_guard lock(ex.link->mutex);
        ex.link->localMids = mediaIds(sdp);
    }
    Exchange next{ex.link, gst::addRef(ex.webrtc.get()), ex.done, {}, sdp, {}};
    GstPromise* promise = promiseFor(
        [](GstPromise* p, gpointer data) {
            auto& ex = *static_cast<Exchange*>(data);
            // The link may have closed while webrtcbin was working, so this is checked again here.
            if (!promiseFailed(p) && !ex.link->closed)
                ex.done->finish(ex.localSdp);
        },
        std::move(next));
    g_signal_emit_by_name(ex.webrtc.get(), "set-local-description", description.get(), promise);
    // The signal's receiver holds its own reference; this drops ours.
    gst_promise_unref(promise);
}

void answerCreated(GstPromise* promise, gpointer data)
{
    auto& ex = *static_cast<Exchange*>(data);
    if (ex.link->closed || promiseFailed(promise))
        return;
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                      nullptr);
    gst::DescriptionRef hold(answer);
    if (answer)
        setLocal(ex, GST_WEBRTC_SDP_TYPE_ANSWER,
                 withMaxMessageSize(withOfferedProfileLevelIds(sdpText(answer), ex.remoteSdp)));
}

} // namespace

gst::DescriptionRef parseDescription(GstWebRTCSDPType type, const QString& sdp)
{
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK || !message)
        return {};
    // A text without a single media line is not a description of this link.
    if (gst_sdp_message_medias_len(message) == 0) {
        // Still ours to free here; further down the new description takes the message over.
        gst_sdp_message_free(message);
        return {};
    }
    return gst::DescriptionRef(gst_webrtc_session_description_new(type, message));
}

// Moves the exchange to the heap, where it lives as long as the promise. The caller owns the
// returned reference.
GstPromise* promiseFor(GstPromiseChangeFunc step, Exchange exchange)
{
    return gst_promise_new_with_change_func(step, new Exchange(std::move(exchange)), releaseExchange);
}

void offerCreated(GstPromise* promise, gpointer data)
{
    auto& ex = *static_cast<Exchange*>(data);
    if (ex.link->closed || promiseFailed(promise))
        return;
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst::DescriptionRef hold(offer);
    if (!offer)
        return;
    // webrtcbin names tracks after its transceivers; the other side needs the display ids.
    setLocal(ex, GST_WEBRTC_SDP_TYPE_OFFER,
             withMaxMessageSize(withTrackIds(sdpText(offer), ex.trackByPayloadType, QString::fromLatin1(streamId))));
}

void remoteOfferSet(GstPromise* promise, gpointer data)
{
    auto& ex = *static_cast<Exchange*>(data);
    if (ex.link->closed || promiseFailed(promise))
        return;
    ex.link->post([](Peer& peer) { PeerEvents::remoteReady(peer); });
    // The offer's text travels on, as answerCreated needs it to match profile level ids.
    GstPromise* next =
        promiseFor(answerCreated, Exchange{ex.link, gst::addRef(ex.webrtc.get()), ex.done, {}, {}, ex.remoteSdp});
    g_signal_emit_by_name(ex.webrtc.get(), "create-answer", nullptr, next);
    gst_promise_unref(next);
}

void remoteAnswerSet(GstPromise* promise, gpointer data)
{
    auto& ex = *static_cast<Exchange*>(data);
    if (ex.link->closed)
        return;
    QString why;
    if (promiseFailed(promise, &why)) {
        ex.link->post([why](Peer&) { klog(QStringLiteral("peer: bad answer: ") + why); });
        return;
    }
    // One task for both, so remoteReady runs before capSenders with no other main-thread task
    // between.
    ex.link->post([](Peer& peer) {
        PeerEvents::remoteReady(peer);
        PeerEvents::capSenders(peer);
    });
}

} // namespace kestrow::peerlink
