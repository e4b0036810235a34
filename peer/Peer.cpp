/*
 * Runs one WebRTC connection on a webrtcbin inside its own GStreamer pipeline, from setup through
 * offer, answer and candidates to shutdown. State that library callbacks also touch, such as
 * channels, senders and track ids, sits in the shared PeerLink behind its mutex, while closed_,
 * haveRemote_ and videoSenders_ belong to the main thread. Channels made here go to adoptChannel,
 * whose control handlers post back to the Peer. Negotiation and statistics run through promises
 * that hold the link, so it outlives the Peer while a reply is pending. Candidates wait for
 * remoteReady(), and close() disconnects the handlers before giving the pipeline away.
 */
#include "Peer.h"

#include "Candidate.h"
#include "Completion.h"
#include "PeerPipeline.h"
#include "PeerSteps.h"
#include "PipelineStop.h"
#include "PlayoutHoldBack.h"
#include "SdpTracks.h"
#include "SocketBuffers.h"
#include "VideoCodecs.h"
#include "WebrtcStats.h"
#include "core/Clock.h"
#include "core/Log.h"

#include <QJsonDocument>

#include <mutex>

namespace kestrow {

using namespace peerlink;

namespace {

// Compared with the bytes already queued, so the packet that crosses it still goes: with 63,999
// queued a 200-byte packet is sent, with 64,000 it is dropped.
constexpr qint64 audioQueueLimit = 64000;
// How long a closed link's pipeline keeps running, so that the channels' closing reaches the
// other side, which then reports the link closed instead of waiting for it to go silent.
constexpr std::chrono::milliseconds closeGrace{250};

// Per-display payload types, far enough apart that the retransmission types webrtcbin picks for
// each never collide with another section's.
int payloadTypeFor(std::size_t index) { return 96 + 6 * int(index); }

// The process-wide part: GStreamer itself and the playout hold-back, set up once on first use.
struct Library {
    bool ready = false;
    std::optional<int> holdBackMs;
};

const Library& library()
{
    // call_once makes concurrent first callers wait until both fields are written, so the result
    // can be read without a lock. A failed init is remembered too: create() then returns nothing
    // for the rest of the process instead of trying again.
    static Library lib;
    static std::once_flag once;
    std::call_once(once, [] {
        gst::Error error;
        lib.ready = gst_init_check(nullptr, nullptr, error.out());
        if (!lib.ready)
            klog(QStringLiteral("peer: GStreamer unavailable: ") + gst::text(error ? error->message : nullptr));
        lib.holdBackMs = processPlayoutHoldBackMs();
    });
    return lib;
}

// Runs as the bus's synchronous handler, on the thread that posts the message, so errors are
// logged at once and no main loop has to read the bus. It only logs: state changes reach the owner
// through linkState and checkLiveness.
GstBusSyncReply logBusMessage(GstBus*, GstMessage* message, gpointer)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst::Error error;
        gst::String debug;
        gst_message_parse_error(message, error.out(), debug.out());
        klog(QStringLiteral("peer: pipeline error from %1: %2")
                 .arg(gst::text(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))), gst::text(error ? error->message : nullptr)));
    }
    // A dropped message is the handler's to release; kept, each would hold its source element.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

gst::StructureRef channelOptions(bool ordered, std::optional<int> maxRetransmits)
{
    gst::StructureRef options(gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                                gboolean(ordered), nullptr));
    // Tests whether a number was given, not its value: 0 is set and means a lost message is not
    // sent again, while nullopt leaves the option out and the channel reliable.
    if (maxRetransmits)
        gst_structure_set(options.get(), "max-retransmits", G_TYPE_INT, *maxRetransmits, nullptr);
    return options;
}

} // namespace

Peer::Peer() : pipeline_(std::make_unique<Pipeline>()), link_(std::make_shared<PeerLink>()) {}

Peer::~Peer() { close(); }

std::shared_ptr<Peer> Peer::create(const QList<PeerIceServer>& ice, bool relayOnly)
{
    if (!library().ready)
        return nullptr;
    std::shared_ptr<Peer> peer(new Peer);
    // Needs the finished shared_ptr, so the constructor cannot do it; it comes before start(),
    // which connects handlers that work through the link.
    peer->link_->owner = peer;
    if (!peer->start(ice, relayOnly)) {
        peer->close();
        return nullptr;
    }
    return peer;
}

bool Peer::start(const QList<PeerIceServer>& ice, bool relayOnly)
{
    Pipeline& p = *pipeline_;
    // gst_pipeline_new returns a floating reference; sinking it turns it into one that can be
    // owned and released here.
    p.pipeline = gst::ElementRef(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    p.webrtc = gst::makeElement("webrtcbin");
    if (!p.pipeline || !p.webrtc) {
        klog(QStringLiteral("peer: webrtcbin is not installed"));
        return false;
    }
    GstElement* webrtc = p.webrtc.get();
    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", relayOnly ? "relay" : "all");
    // No direct TCP candidates: under loss ICE sometimes settled on TCP, where one lost segment
    // stalls the picture for its retransmission back-off (seconds at a few percent loss) and
    // retransmission and key frames cannot help. A relay over TCP stays for paths without UDP.
    GstWebRTCICE* agent = nullptr;
    // Reading an object property hands over a reference, which holdAgent releases when start()
    // ends.
    g_object_get(webrtc, "ice-agent", &agent, nullptr);
    gst::ObjectRef<GstWebRTCICE> holdAgent(agent);
    if (agent && gst::hasProperty(agent, "ice-tcp"))
        g_object_set(agent, "ice-tcp", FALSE, nullptr);
    const IceServerUris uris = iceServerUris(ice);
    if (uris.stun)
        g_object_set(webrtc, "stun-server", uris.stun->toUtf8().constData(), nullptr);
    for (const QString& turn : uris.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.toUtf8().constData(), &added);
    }
    // The receiver waits for a missing packet no longer than the hold-back allows; without a cap
    // the library's default stays.
    if (const std::optional<int> holdBack = library().holdBackMs)
        g_object_set(webrtc, "latency", guint(receiverLatencyMs(*holdBack)), nullptr);

    enlargeSelectedSocketBuffers(webrtc);
    gst_bin_add(GST_BIN(p.pipeline.get()), webrtc);
    gst::ObjectRef<GstBus> bus(gst_element_get_bus(p.pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), logBusMessage, nullptr, nullptr);

    p.rtpbin = gst::ElementRef(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
    // Connected before the pipeline starts, so that no signal of the running connection is missed;
    // p.handlers collects what close() later disconnects.
    connectSignals(webrtc, p.rtpbin.get(), link_, p.handlers);

    if (gst_element_set_state(p.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        klog(QStringLiteral("peer: cannot start the connection"));
        return false;
    }
    return true;
}

void Peer::setOnAudio(std::function<void(const QByteArray&)> handler)
{
    // audioPacket copies the handler under this mutex and calls the copy after releasing it. A
    // packet already on its way may therefore still reach the old handler after this returns.
    std::lock_guard lock(link_->audioMutex);
    link_->onAudio = std::move(handler);
}

std::shared_ptr<VideoSource> Peer::addDisplayTrack(const QString& id)
{
    if (closed_ || !VideoCodecs::shared().canEncode())
        return nullptr;
    // The payload type follows from the number of tracks so far: the first gets 96, the second
    // 102, the third 108. A chain that could not be made uses up no number, as the list has not
    // grown.
    auto chain = SendChain::create(GST_BIN(pipeline_->pipeline.get()), pipeline_->webrtc.get(), id,
                                   payloadTypeFor(videoSenders_.size()), maxBitrateKbps(1));
    if (!chain)
        return nullptr;
    {
        // startVideo sets videoStarted and starts the listed senders under this same mutex. If the
        // control channel opened earlier, the chain is started here; if it opens later, startVideo
        // finds the chain in the list. Without the shared lock a chain could miss both.
        std::lock_guard lock(link_->mutex);
        link_->senders.push_back(chain);
        if (link_->videoStarted)
            chain->start();
    }
    auto source = std::make_shared<VideoSource>(chain);
    videoSenders_.push_back(source);
    return source;
}

std::shared_ptr<VideoSource> Peer::addScreenTrack()
{
    // A null source does not end the call: unless the Peer is closed, the control channel is still
    // created.
    auto source = addDisplayTrack(QStringLiteral("screen"));
    if (closed_)
        return source;
    gst::StructureRef options = channelOptions(true, std::nullopt);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(pipeline_->webrtc.get(), "create-data-channel", "control", options.get(), &channel);
    // The signal returns a reference, which hold gives up at the end; adoptChannel takes its own
    // for as long as the link keeps the channel.
    gst::GObjectRef<GstWebRTCDataChannel> hold(channel);
    if (channel)
        adoptChannel(link_, channel);
    return source;
}

void Peer::addAudioChannel()
{
    if (closed_)
        return;
    gst::StructureRef options = channelOptions(false, 0);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(pipeline_->webrtc.get(), "create-data-channel", "audio", options.get(), &channel);
    gst::GObjectRef<GstWebRTCDataChannel> hold(channel);
    if (channel)
        adoptChannel(link_, channel);
}

void Peer::sendAudio(const QByteArray& packet)
{
    gst::GObjectRef<GstWebRTCDataChannel> channel;
    {
        std::lock_guard lock(link_->mutex);
        if (link_->closed || !link_->audio)
            return;
        // This reference keeps the channel alive if close() clears link_->audio meanwhile. The
        // checks and the send then run without the mutex, which library callbacks such as
        // onControlOpened also take.
        channel = gst::addGRef(link_->audio.get());
    }
    if (!isOpen(channel.get()) || queuedBytes(channel.get()) >= audioQueueLimit)
        return;
    GBytes* bytes = g_bytes_new(packet.constData(), gsize(packet.size()));
    gst_webrtc_data_channel_send_data(channel.get(), bytes);
    g_bytes_unref(bytes);
}

void Peer::makeOffer(std::function<void(std::optional<QString>)> completion)
{
    auto done = Completion<std::optional<QString>>::make(std::move(completion), std::nullopt);
    if (closed_)
        return;
    // The exchange holds its own references to the link and webrtcbin, so both stay valid if the
    // Peer goes away before the reply comes.
    Exchange ex{link_, gst::addRef(pipeline_->webrtc.get()), done, {}, {}, {}};
    {
        // With screen added first and screen1 second, the map reads 96 to screen and 102 to
        // screen1.
        std::lock_guard lock(link_->mutex);
        for (const auto& sender : link_->senders)
            ex.trackByPayloadType.insert(sender->payloadType, sender->trackId);
    }
    GstPromise* promise = promiseFor(offerCreated, std::move(ex));
    g_signal_emit_by_name(pipeline_->webrtc.get(), "create-offer", nullptr, promise);
    // Drops only the caller's reference; webrtcbin keeps its own until it has replied.
    gst_promise_unref(promise);
}

void Peer::acceptOffer(const QString& sdp, std::function<void(std::optional<QString>)> completion)
{
    auto done = Completion<std::optional<QString>>::make(std::move(completion), std::nullopt);
    if (closed_)
        return;
    gst::DescriptionRef offer = parseDescription(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    if (!offer)
        return;
    {
        // Stored before the description is handed over, since webrtcbin works on it from its own
        // thread and could otherwise get ahead of the map.
        std::lock_guard lock(link_->mutex);
        link_->remoteTrackIds = trackIdsByMid(sdp);
    }
    link_->answering = true;
    GstPromise* promise =
        promiseFor(remoteOfferSet, Exchange{link_, gst::addRef(pipeline_->webrtc.get()), done, {}, {}, sdp});
    g_signal_emit_by_name(pipeline_->webrtc.get(), "set-remote-description", offer.get(), promise);
    gst_promise_unref(promise);
}

void Peer::acceptAnswer(const QString& sdp)
{
    if (closed_)
        return;
    // Parsed before anything changes, so an unreadable answer leaves the track ids and the waiting
    // candidates as they were.
    gst::DescriptionRef answer = parseDescription(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    if (!answer) {
        klog(QStringLiteral("peer: bad answer: the description could not be read"));
        return;
    }
    {
        std::lock_guard lock(link_->mutex);
        link_->remoteTrackIds = trackIdsByMid(sdp);
    }
    GstPromise* promise =
        promiseFor(remoteAnswerSet, Exchange{link_, gst::addRef(pipeline_->webrtc.get()), nullptr, {}, {}, {}});
    g_signal_emit_by_name(pipeline_->webrtc.get(), "set-remote-description", answer.get(), promise);
    gst_promise_unref(promise);
}

void Peer::remoteReady()
{
    // From here addCandidate applies directly. The list is emptied before the loop, so each kept
    // candidate goes in once, in arrival order and ahead of later ones.
    haveRemote_ = true;
    const QList<PendingCandidate> pending = std::exchange(pendingCandidates_, {});
    for (const PendingCandidate& c : pending)
        applyCandidate(c.candidate, c.line);
}

// The cap is per sender, not a shared total: one sender gets 16,000 kbit/s, two get 10,000 each
// and may reach 20,000 together.
void Peer::capSenders()
{
    // Under constraint the frame rate gives way, never the picture size: the encoder is not
    // allowed to scale, so only its bit rate and the picture rate are capped.
    const int kbps = maxBitrateKbps(videoSenders_.size());
    for (const auto& sender : videoSenders_)
        sender->chain().setLimits(kbps, maxFramesPerSecond);
}

void Peer::applyCandidate(const QString& candidate, int line)
{
    // A negative line is passed as 0; cast to unsigned as it is, -1 would become a huge index.
    g_signal_emit_by_name(pipeline_->webrtc.get(), "add-ice-candidate", guint(std::max(line, 0)),
                          candidate.toUtf8().constData());
}

void Peer::addCandidate(const QJsonObject& object)
{
    const std::optional<IceCandidate> candidate = candidateFromObject(object);
    if (!candidate || closed_)
        return;
    if (haveRemote_)
        applyCandidate(candidate->candidate, candidate->line);
    else
        pendingCandidates_.append(PendingCandidate{candidate->candidate, candidate->line});
}

bool Peer::controlOpen() const
{
    std::lock_guard lock(link_->mutex);
    return link_->control && isOpen(link_->control.get());
}

void Peer::send(const QJsonObject& message)
{
    const QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // Only the type and the size: the text may be someone's clipboard.
    auto notSent = [&](const QString& why) {
        klog(QStringLiteral("peer: control message \"%1\" of %2 bytes not sent: %3")
                 .arg(message.value(QLatin1String("t")).toString())
                 .arg(text.size())
                 .arg(why));
    };
    gst::GObjectRef<GstWebRTCDataChannel> channel;
    {
        std::lock_guard lock(link_->mutex);
        if (closed_ || !link_->control || !isOpen(link_->control.get())) {
            notSent(closed_ ? QStringLiteral("the link is closed") : QStringLiteral("the channel is not open"));
            return;
        }
        // Sent outside the mutex on its own reference, as in sendAudio. If the channel closes
        // between the check and the send, the library's error ends up in notSent.
        channel = gst::addGRef(link_->control.get());
    }
    gst::Error error;
    if (!gst_webrtc_data_channel_send_string_full(channel.get(), text.constData(), error.out()))
        notSent(gst::text(error ? error->message : nullptr));
}

std::uint64_t Peer::receivedCount() const { return link_->received->load(std::memory_order_relaxed); }

qint64 Peer::controlBacklog() const
{
    std::lock_guard lock(link_->mutex);
    return link_->control ? queuedBytes(link_->control.get()) : 0;
}

void Peer::linkState(LinkState state, bool closedByRemote)
{
    const std::int64_t now = Clock::current().monotonicMs();
    // The other side closing the control channel is forced through, while ICE states are judged
    // together with the time. An empty result means there is nothing to report.
    const std::optional<LinkState> changed = closedByRemote ? liveness_.force(state) : liveness_.iceState(state, now);
    // The timer starts only if it is not running, so a repeated connected state does not move the
    // baseline in receivedSeen_ or restart the interval.
    if (state == LinkState::connected && !livenessTimer_.isActive()) {
        // Counting from here, so that the first look already knows whether anything came.
        watchIncoming(pipeline_->webrtc.get(), pipeline_->rtpbin.get(), *link_);
        receivedSeen_ = link_->received->load(std::memory_order_relaxed);
        livenessTimer_.startRepeating(livenessInterval, [this] { checkLiveness(); });
    }
    // Reported last: a handler that calls close() then stops a timer that is already set, instead
    // of having it started after the close.
    if (changed && onState)
        onState(*changed);
}

void Peer::checkLiveness()
{
    if (closed_)
        return;
    watchIncoming(pipeline_->webrtc.get(), pipeline_->rtpbin.get(), *link_);
    const std::uint64_t received = link_->received->load(std::memory_order_relaxed);
    // Compares with the count of the previous look and stores the new one in the same step. With
    // 40 seen before, 55 now counts as heard and 40 again as silence.
    const bool heard = received != std::exchange(receivedSeen_, received);
    if (const std::optional<LinkState> changed = liveness_.check(Clock::current().monotonicMs(), heard)) {
        klog(QStringLiteral("peer: nothing arrived for a while: link ") + linkStateName(*changed));
        if (onState)
            onState(*changed);
    }
}

void Peer::close()
{
    // Also makes the destructor's call harmless when the owner has already closed the Peer.
    if (closed_)
        return;
    closed_ = true;
    // Set before the mutex is taken: an adoptChannel that gets the mutex first has its handlers
    // collected below, and one that gets it later sees the flag and adopts nothing.
    link_->closed = true;
    livenessTimer_.stop();
    // Delegates first (channels, then the connection), so nothing is reported from here on.
    std::vector<std::pair<gst::GObjectRef<GObject>, gulong>> channelHandlers;
    gst::GObjectRef<GstWebRTCDataChannel> control;
    gst::GObjectRef<GstWebRTCDataChannel> audio;
    {
        std::lock_guard lock(link_->mutex);
        channelHandlers = std::move(link_->channelHandlers);
        // A moved-from vector has no promised content, so it is emptied explicitly.
        link_->channelHandlers.clear();
        control = std::move(link_->control);
        audio = std::move(link_->audio);
    }
    for (auto& [object, id] : channelHandlers)
        g_signal_handler_disconnect(object.get(), id);
    // Closed only once their handlers are gone; otherwise onControlClosed would post our own close
    // as one by the other side.
    for (GstWebRTCDataChannel* channel : {control.get(), audio.get()})
        if (channel)
            gst_webrtc_data_channel_close(channel);
    // The pipeline runs on for closeGrace, so its handlers must go now or they would still fire
    // into the closed link.
    for (auto [object, id] : pipeline_->handlers)
        g_signal_handler_disconnect(object, id);
    pipeline_->handlers.clear();
    for (const auto& sender : videoSenders_)
        sender->chain().stopped = true;
    // The pipeline is given away here, so methods that need it have to check closed_ first.
    stopPipelineSoon(std::move(pipeline_->pipeline), closeGrace);
}

void Peer::describePath(std::function<void(QString)> completion)
{
    // The fallback text is handed over up front, because the returns for a closed Peer or a failed
    // query never call finish.
    auto done = Completion<QString>::make(std::move(completion), QStringLiteral("unknown"));
    if (closed_)
        return;
    struct Ask {
        PeerLinkPtr link;
        std::shared_ptr<Completion<QString>> done;
    };
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
            auto& ask = *static_cast<Ask*>(data);
            // The change function runs once the promise has settled, so this wait returns at once.
            // The reply belongs to the promise, so the text is built before returning.
            if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED || !gst_promise_get_reply(p))
                return;
            ask.done->finish(describePathText(statsReportFrom(gst_promise_get_reply(p), *ask.link)));
        },
        new Ask{link_, done}, [](gpointer data) { delete static_cast<Ask*>(data); });
    g_signal_emit_by_name(pipeline_->webrtc.get(), "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

void Peer::describeVideo(std::function<void(QString)> completion)
{
    if (closed_)
        return;
    struct Ask {
        PeerLinkPtr link;
        std::function<void(QString)> completion;
    };
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
            auto& ask = *static_cast<Ask*>(data);
            if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED || !gst_promise_get_reply(p))
                return;
            const StatsReport report = statsReportFrom(gst_promise_get_reply(p), *ask.link);
            // The counters of the previous report live in the link, so bit rates can be worked out
            // between calls. The time goes in as seconds: 12,500 ms becomes 12.5.
            VideoStatsText::Result result =
                ask.link->videoStats.describe(report, double(Clock::current().monotonicMs()) / 1000);
            ask.link->post([result = std::move(result), completion = ask.completion](Peer& peer) {
                // Merged before the completion runs, so a completion that reads bufferMs() finds
                // this report's figures.
                PeerEvents::mergeBufferMs(peer, result.bufferMs);
                if (completion)
                    completion(result.text);
            });
        },
        new Ask{link_, std::move(completion)}, [](gpointer data) { delete static_cast<Ask*>(data); });
    g_signal_emit_by_name(pipeline_->webrtc.get(), "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

} // namespace kestrow
