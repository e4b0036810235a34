/*
 * Builds the session for an accepted request without starting it. The peer link comes first, then
 * one video track and capturer per shared display, and then the sound path, which runs from the
 * main capturer through the sender to the peer. The order of the sources matters, because
 * HostSession takes their position as the display index, with the main one at 0. Capture and the
 * offer wait for begin().
 */
#include "HostSessionFactory.h"

#include "HostModel.h"
#include "HostSession.h"
#include "ScreenCapturer.h"
#include "account/AppCore.h"
#include "core/Log.h"
#include "platform/DesktopSession.h"
#include "platform/WaylandOutputs.h"
#include "platform/X11Displays.h"
#include "platform/X11Handles.h"

namespace kestrow {
namespace {

// Limits how many list entries are examined. The main display and mirrors use up places here too.
constexpr std::size_t maxListedDisplays = 8;
// Together with the main one, a session shows at most three displays.
constexpr std::size_t maxFurtherDisplays = 2;

QList<PeerIceServer> peerIceServers(const QList<IceServerInfo>& servers)
{
    QList<PeerIceServer> converted;
    for (const IceServerInfo& server : servers)
        converted.append(PeerIceServer{server.urls, server.username, server.credential});
    return converted;
}

// The displays shared beside the main one: in the server's order, neither the main one nor one
// that mirrors another. In a Wayland session, one for each further output of the compositor,
// numbered from 1: the portal dialog of the main display shares them.
std::vector<std::uint32_t> furtherDisplays()
{
    if (platform::currentDesktopSession() == platform::DesktopSession::wayland) {
        std::vector<std::uint32_t> numbers;
        const std::size_t outputs = wayland::outputCount();
        // Number 0 is left to the main display. Four outputs give 1 and 2; one output or none
        // gives an empty list.
        for (std::uint32_t n = 1; n < outputs && numbers.size() < maxFurtherDisplays; ++n)
            numbers.push_back(n);
        return numbers;
    }
    std::vector<std::uint32_t> ids;
    const x11::DisplayPtr display = x11::openDisplay();
    const auto listed = display ? x11::listDisplays(display.get()) : std::nullopt;
    // Without an X display or a list, the session goes ahead with the main display alone.
    if (!listed)
        return ids;
    for (std::size_t i = 0; i < listed->size() && i < maxListedDisplays && ids.size() < maxFurtherDisplays; ++i) {
        const x11::DisplayInfo& info = (*listed)[i];
        // For a list of the main display, a mirror of it and then displays 7, 8 and 9, the result
        // is 7 and 8.
        if (!info.isMain && !info.mirrorOf)
            ids.push_back(info.id);
    }
    return ids;
}

} // namespace

std::shared_ptr<HostSessionLink> createHostSession(HostModel& model, const Pending& request, const QString& sid)
{
    // The ICE servers are read at this moment, so each session starts with the ones the signaling
    // client holds now.
    const std::shared_ptr<Peer> peer = Peer::create(peerIceServers(model.core().signaling().ice()), false);
    if (!peer)
        return nullptr;
    const bool audio = request.caps.contains(QStringLiteral("audio"));

    std::shared_ptr<VideoSource> screen = peer->addScreenTrack();
    if (!screen) {
        // The peer already exists here, so it is closed before giving up.
        peer->close();
        return nullptr;
    }
    std::vector<std::shared_ptr<FrameSource>> sources;
    auto main = std::make_shared<ScreenCapturer>(std::move(screen));
    sources.push_back(main);
    if (request.caps.contains(QStringLiteral("displays"))) {
        int n = 0;
        const std::vector<std::uint32_t> further = furtherDisplays();
        // Set while nothing is capturing yet, so the main capturer knows the number before its
        // start.
        main->furtherDisplays = further.size();
        for (const std::uint32_t id : further) {
            std::shared_ptr<VideoSource> track = peer->addDisplayTrack(QStringLiteral("screen%1").arg(++n));
            // A refused track ends the loop but not the session: displays added so far stay, and
            // their indexes have no gaps.
            if (!track)
                break;
            auto capturer = std::make_shared<ScreenCapturer>(std::move(track));
            // Under X11 this is the server's id, under Wayland the output number from
            // furtherDisplays().
            capturer->displayID = id;
            sources.push_back(capturer);
        }
    }
    // Added before the offer is made in begin(), because an offer describes only the tracks and
    // channels that exist by then.
    if (audio)
        peer->addAudioChannel();

    // Created even without "audio", since HostSession takes a sender in either case; it then has
    // no send callback and gets no buffers.
    auto sound = std::make_shared<SoundSender>();
    if (audio) {
        // Held weakly, so the sender can't keep the peer link alive after the session has gone.
        // Packets that come later are dropped.
        sound->send = [weak = std::weak_ptr<Peer>(peer)](const QByteArray& packet) {
            if (auto link = weak.lock())
                link->sendAudio(packet);
        };
        // On the sound capture's thread: the sender is held weakly, not the session, so the
        // session is never released there.
        main->onAudio = [weak = std::weak_ptr<SoundSender>(sound)](const AudioSampleBuffer& buffer) {
            if (auto sender = weak.lock())
                sender->push(buffer);
        };
    }
    klog(QStringLiteral("host: showing %1 display(s)").arg(sources.size()) + (audio ? QStringLiteral(" with sound") : QString()));
    return std::make_shared<HostSession>(model, sid, request.viewerId, request.name, peer, std::move(sources),
                                         std::make_unique<Injector>(), std::move(sound));
}

} // namespace kestrow
