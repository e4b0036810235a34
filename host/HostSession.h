#pragma once
#include "FrameSource.h"
#include "HostSessionLink.h"
#include "Injector.h"
#include "PointerShape.h"
#include "SoundSender.h"
#include "core/Clock.h"
#include "peer/Peer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kestrow {

// One accepted incoming session: the peer link to one viewer, one frame source per shared
// display (index 0 the main one), input injection, sound, the clipboard both ways, the pointer
// shape for a viewer that draws the pointer itself, and the timers that watch the link. Main
// thread only. Every callback holds the model and the session weakly and does nothing once this
// session is no longer the model's current one.
class HostSession final : public HostSessionLink, public std::enable_shared_from_this<HostSession> {
public:
    HostSession(HostModel& model, QString sid, QString viewerId, QString viewerName, std::shared_ptr<Peer> peer,
                std::vector<std::shared_ptr<FrameSource>> sources, std::unique_ptr<Injector> injector,
                std::shared_ptr<SoundSender> sound);
    ~HostSession() override;

    QString sid() const override { return sid_; }
    QString viewerId() const override { return viewerId_; }
    const QString& viewerName() const { return viewerName_; }
    void begin() override;
    void end() override;
    bool controlOpen() const override;
    void sendInfo() override;
    void acceptAnswer(const QString& sdp) override;
    void addCandidate(const QJsonObject& body) override;

    // One message from the viewer's "control" channel.
    void control(const QJsonObject& message);

    // Where control messages to the viewer go: the peer link, unless a test listens in.
    std::function<void(const QJsonObject& message)> sendHook;

    Peer& peer() const { return *peer_; }
    Injector& injector() const { return *injector_; }
    const std::map<int, ScreenGeometry>& geometries() const { return geometries_; }
    bool viewerDrawsCursor() const { return viewerDrawsCursor_; }
    bool viewerPointerInside() const { return viewerPointerInside_; }
    const std::optional<QString>& clipText() const { return clipText_; }
    quint32 displayAssertion() const { return displayAssertion_; }

    static constexpr std::int64_t maxClipBytes = 1'000'000;
    static constexpr std::chrono::milliseconds clipInterval{500};
    static constexpr std::chrono::milliseconds cursorInterval{100};
    static constexpr std::chrono::seconds dropAfter{20};
    // How long a link the viewer closed waits for its "bye" before it counts as lost.
    static constexpr std::chrono::seconds byeAfterClose{3};
    static constexpr std::chrono::seconds statsInterval{10};
    static constexpr std::chrono::seconds pathAfter{2};
    // The pointer is back in the picture once the local mouse moved this far from where the
    // viewer put it, this long after the viewer's last input.
    static constexpr double localMoveDistance = 4;
    static constexpr std::int64_t localMoveAfterMs = 500;

private:
    // The model, when this session is still its current one.
    HostModel* current() const;
    void sendControl(const QJsonObject& message);
    void installPeerCallbacks();
    void startSources();
    void captureStarted(std::size_t index, const CaptureResult& result);
    void linkState(LinkState state);
    void startClipboard();
    void pollClipboard();
    void clipFromViewer(const QString& text);
    void updateRequest();
    void startViewerDrawnPointer();
    void updatePointer();
    void input(const QJsonObject& message);

    QPointer<HostModel> model_;
    const QString sid_;
    const QString viewerId_;
    const QString viewerName_;
    std::shared_ptr<Peer> peer_;
    std::vector<std::shared_ptr<FrameSource>> sources_;
    std::unique_ptr<Injector> injector_;
    std::map<int, ScreenGeometry> geometries_;
    std::shared_ptr<SoundSender> sound_;
    Timer clipTimer_;
    long clipCount_ = 0;
    std::optional<QString> clipText_;
    Timer dropTimer_;
    quint32 displayAssertion_ = 0;
    bool viewerDrawsCursor_ = false;
    bool viewerPointerInside_ = false;
    Timer cursorTimer_;
    std::optional<QByteArray> cursorSent_;
    std::optional<PointerShapeReader> pointerReader_;
    Timer statsTimer_;
    Timer pathTimer_;
    std::size_t startsLeft_ = 0;
    bool ended_ = false;
};

} // namespace kestrow
