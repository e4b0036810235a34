#pragma once
#include "core/Clock.h"
#include "signaling/DeviceInfo.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSizeF>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace kestrow {

class ExtraDisplay;
class PasswordSheet;
class Peer;
class RemoteVideoTrack;
class RemoteView;
class SessionCard;
class SoundPlayer;
class ViewerModel;
class ViewerWindow;
enum class LinkState;

// One window onto one host, driving connection attempt after attempt: ask the host through
// signaling, pass approval or the unattended password, accept the host's offer, show, play and
// forward input while live, and reconnect by itself until the window closes or the host refuses
// for good. Main thread only.
class ViewerSession : public std::enable_shared_from_this<ViewerSession> {
public:
    enum class Phase { connecting, waiting, password, live, reconnecting, stopped };

    ViewerSession(ViewerModel& model, DeviceInfo host);
    ~ViewerSession();
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;

    void begin();
    void handle(const QJsonObject& body);
    void hostUnreachable();
    void requestRemoteUpdate();
    // Display indices that show a picture now, ascending.
    QList<int> pictures() const;
    // The user closed the window: "bye", everything released, the model forgets the session.
    void windowWillClose();
    void windowDidResignKey();

    // The session's card output: started and stopped through it (the Video Out menu), fed from
    // the chosen display's track and the sound player, and stopped when the window closes.
    SessionCard& card() const { return *card_; }

    const DeviceInfo& host() const { return host_; }
    Phase phase() const { return phase_; }
    const QString& sid() const { return sid_; }
    const QString& hostName() const { return hostName_; }
    ViewerWindow& window() const { return *window_; }
    RemoteView& view() const { return *view_; }
    SoundPlayer& sound() const { return *sound_; }
    const std::shared_ptr<Peer>& peer() const { return peer_; }
    const std::map<int, std::unique_ptr<ExtraDisplay>>& extras() const { return extras_; }
    PasswordSheet* passwordSheet() const;
    double retryDelay() const { return retry_; }
    bool canControl() const { return canControl_; }

    static constexpr std::size_t maxClipBytes = 1'000'000;

private:
    void startPeer(const QString& offer);
    void teardownPeer();
    void armStall(std::chrono::seconds after);
    void scheduleRetry();
    void stop(const QString& text);
    void challenge(const QJsonObject& body);
    void reject(const QJsonObject& body);
    void askPassword(const QByteArray& salt);
    void sendProof(const QByteArray& key);
    void control(const QJsonObject& body);
    void linkState(const std::shared_ptr<Peer>& peer, LinkState state);
    void routeTrack(const std::shared_ptr<RemoteVideoTrack>& track);
    // The track of display 0 for 0, else that extra display's, else none.
    RemoteVideoTrack* trackFor(int display) const;
    std::unique_ptr<SessionCard> makeCard();
    void noteInput(const QJsonObject& body);
    void warnNoControl();
    void gotVideoSize(QSizeF size);
    void startClipboard();
    void clipboardTick();
    void startPing();
    void pingTick();
    void showBanner(const QString& text);
    void clearBanner();
    void clearBannerLater(std::chrono::milliseconds after, std::function<bool()> still);
    void sendToHost(QJsonObject body);
    void sendOnPeer(const QJsonObject& message);
    std::weak_ptr<ViewerSession> weak() { return weak_from_this(); }
    QString storeAccount() const { return QStringLiteral("pw-") + host_.id; }

    ViewerModel& model_;
    DeviceInfo host_;
    std::unique_ptr<ViewerWindow> window_;
    RemoteView* view_;
    QString sid_;
    std::shared_ptr<Peer> peer_;
    std::shared_ptr<RemoteVideoTrack> track_;
    std::map<int, std::unique_ptr<ExtraDisplay>> extras_;
    std::unique_ptr<SoundPlayer> sound_;
    // After the tracks and the player it feeds from: released first.
    std::unique_ptr<SessionCard> card_;
    Phase phase_ = Phase::connecting;
    QByteArray nonce_;
    struct PendingKey {
        QByteArray salt;
        QByteArray key;
    };
    std::optional<PendingKey> pendingKey_;
    bool forceApproval_ = false;
    double retry_ = 1.0;
    Timer retryTimer_;
    Timer stallTimer_;
    Timer clipTimer_;
    Timer pingTimer_;
    Timer bannerTimer_;
    Timer updateTimer_;
    Timer delayTimer_;
    int pingTicks_ = 0;
    long clipCount_ = 0;
    std::optional<QString> clipText_;
    QString hostName_;
    bool sized_ = false;
    bool updateAsked_ = false;
    bool canControl_ = true;
    bool warnedNoControl_ = false;
    std::optional<std::int64_t> lastNoControlWarningMs_;
    QPointer<PasswordSheet> sheet_;
};

} // namespace kestrow
