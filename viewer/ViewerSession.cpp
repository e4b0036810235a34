/*
 * Drives one session as a state machine around phase_. begin() opens an attempt with a fresh sid
 * and sends "connect" through signaling; handle() takes the answers that carry this sid and leads
 * them through challenge, approval or password proof to the host's offer. startPeer() turns the
 * offer into a direct link, whose tracks go to the windows and the card and whose state changes
 * come back to linkState(). Failures end in scheduleRetry() or a new begin(), refusals in stop(),
 * and teardownPeer() is the shared way out of a link. The object must already be held by a
 * shared_ptr when a password is asked for or an offer arrives, because those callbacks use
 * weak_from_this().
 */
#include "ViewerSession.h"

#include "ExtraDisplay.h"
#include "PasswordSheet.h"
#include "RemotePointer.h"
#include "RemoteView.h"
#include "SoundPlayer.h"
#include "ViewerModel.h"
#include "ViewerWindow.h"
#include "account/AppCore.h"
#include "card/SessionCard.h"
#include "core/KestrowCrypto.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Utf8.h"
#include "peer/Peer.h"
#include "platform/Clipboard.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QScreen>
#include <QLineEdit>
#include <QThreadPool>
#include <QUuid>

namespace kestrow {

using namespace std::chrono_literals;

namespace {

QList<PeerIceServer> peerIce(const QList<IceServerInfo>& servers)
{
    QList<PeerIceServer> list;
    for (const IceServerInfo& s : servers)
        list.append(PeerIceServer{s.urls, s.username, s.credential});
    return list;
}

// A missing or non-string value gives an empty string, so callers can compare the result directly
// and fall into their default branch.
QString stringOf(const QJsonObject& body, const char* key)
{
    const QJsonValue v = body.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// The display a track shows: the number after "screen", or 0.
int displayIndex(const QString& trackId)
{
    // mid(6) drops the six letters of "screen": "screen2" leaves "2" and gives 2. An id with no
    // number after them fails to convert and gives 0, the main display. A minus sign converts too,
    // which is why routeTrack() clamps the result.
    bool ok = false;
    const int n = trackId.mid(6).toInt(&ok);
    return ok ? n : 0;
}

QString extraTitle(const QString& hostName, int index)
{
    // Indices count from 0 but titles count from 1: index 1 reads "Display 2".
    return hostName + QStringLiteral(" · Display ") + QString::number(index + 1) + QStringLiteral(" · Kestrow");
}

} // namespace

// Only builds the window, the view and the card; no connection starts until begin(). hostName_ is
// taken from host_, not from the parameter, which has been moved from by then; a later challenge
// may replace it with the name the host gives.
ViewerSession::ViewerSession(ViewerModel& model, DeviceInfo host)
    : model_(model)
    , host_(std::move(host))
    , view_(new RemoteView(QSize(1280, 800)))
    , sound_(std::make_unique<SoundPlayer>())
    , clipCount_(platform::Clipboard::shared().changeCount())
    , hostName_(host_.name)
{
    window_ = std::make_unique<ViewerWindow>(view_, QSize(1280, 800), QSize(480, 300));
    window_->setWindowTitle(hostName_ + QStringLiteral(" · Kestrow"));
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window_->move(frame.topLeft());
    }
    // The window and view live exactly as long as the session: plain pointers to it are safe.
    window_->onClose = [this] { windowWillClose(); };
    window_->onResignKey = [this] { windowDidResignKey(); };
    // Input is sent even when the host has said that it cannot be controlled: noteInput() only
    // decides whether to warn and holds nothing back.
    view_->send = [this](const QJsonObject& message) {
        noteInput(message);
        sendOnPeer(message);
    };
    view_->onFirstFrame = [this](QSizeF size) { gotVideoSize(size); };
    card_ = makeCard();
}

// The link has to be closed while the members are still whole. sound_ is declared after peer_ and
// is therefore destroyed before it, yet the link hands audio packets to the player through a plain
// pointer. teardownPeer() also needs the card, the view and the extra displays.
ViewerSession::~ViewerSession()
{
    teardownPeer();
    extras_.clear();
}

std::unique_ptr<SessionCard> ViewerSession::makeCard()
{
    // The card lives exactly as long as the session: its hooks may hold the session plainly.
    SessionCard::Hooks hooks;
    // The track is looked up at the moment of the call, so after a reconnect the card reaches the
    // new track without being told. With no track for the display, nothing happens.
    hooks.attach = [this](int display, const std::shared_ptr<VideoFrameSink>& renderer) {
        if (RemoteVideoTrack* track = trackFor(display))
            track->addRenderer(renderer);
    };
    hooks.detach = [this](int display, const std::shared_ptr<VideoFrameSink>& renderer) {
        if (RemoteVideoTrack* track = trackFor(display))
            track->removeRenderer(renderer);
    };
    // A filled tap mutes the player and receives the packets; an empty one removes the tap and
    // unmutes. The test for emptiness must come before the move, which leaves `tap` unspecified.
    hooks.routeSound = [this](std::function<void(const QByteArray&)> tap) {
        sound_->setMuted(bool(tap));
        sound_->setTap(std::move(tap));
    };
    // Without a link, or when the link has no figure for this track, there is no value, which
    // callers can tell apart from a buffer of 0 ms.
    hooks.holdBackMs = [this](const QString& trackId) -> std::optional<double> {
        if (!peer_)
            return std::nullopt;
        const auto found = peer_->bufferMs().constFind(trackId);
        return found == peer_->bufferMs().constEnd() ? std::nullopt : std::optional<double>(*found);
    };
    // Only other sessions of the same model are compared. This session is skipped, so its own use
    // of the device does not count as busy, and sessions whose card output is not running have no
    // device to compare.
    hooks.outputBusyElsewhere = [this](int deviceIndex) {
        for (const auto& [id, other] : model_.sessions())
            if (other.get() != this && other->card().card() && other->card().card()->device() == deviceIndex)
                return true;
        return false;
    };
    hooks.alert = [this](const QString& message, const QString& informative) {
        if (model_.alert)
            model_.alert(window_.get(), message, informative);
    };
    return std::make_unique<SessionCard>(host_.id, std::move(hooks));
}

RemoteVideoTrack* ViewerSession::trackFor(int display) const
{
    if (display == 0)
        return track_.get();
    // An extra display can have an entry but no track, as between two links, so a null result does
    // not mean that the display is unknown.
    const auto found = extras_.find(display);
    return found == extras_.end() ? nullptr : found->second->track().get();
}

// Stopping the timer first keeps a delayed clear meant for an older banner from wiping this one.
// Line breaks become " / " in the log so that a banner stays one entry.
void ViewerSession::showBanner(const QString& text)
{
    klog(QStringLiteral("viewer: banner: ") + QString(text).replace(u'\n', QStringLiteral(" / ")));
    bannerTimer_.stop();
    window_->showBanner(text);
}

void ViewerSession::clearBanner()
{
    bannerTimer_.stop();
    window_->clearBanner();
}

// Call it after showBanner(), which stops this same timer. When the time is up the banner goes
// only if the session is live, so a text about a lost connection stays; `still` can add a
// condition, and an empty one adds none.
void ViewerSession::clearBannerLater(std::chrono::milliseconds after, std::function<bool()> still)
{
    bannerTimer_.start(after, [this, still = std::move(still)] {
        if (phase_ == Phase::live && (!still || still()))
            window_->clearBanner();
    });
}

// The sid ties the message to the current attempt, so a message sent after begin() already carries
// the new one.
void ViewerSession::sendToHost(QJsonObject body)
{
    body[QStringLiteral("sid")] = sid_;
    model_.core().signaling().send(host_.id, std::move(body));
}

// With no link the message is dropped, not queued: input made while reconnecting does not reach
// the host later.
void ViewerSession::sendOnPeer(const QJsonObject& message)
{
    if (peer_)
        peer_->send(message);
}

// Starts from nothing whatever state the last attempt was in. The new sid makes late answers to
// the old attempt fail the check in handle(). pendingKey_ and forceApproval_ are kept on purpose:
// they carry the user's answer from the password sheet into the new attempt.
void ViewerSession::begin()
{
    retryTimer_.stop();
    teardownPeer();
    sid_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    phase_ = Phase::connecting;
    showBanner(QStringLiteral("Connecting to ") + hostName_ + QStringLiteral("…"));
    AppCore& core = model_.core();
    // No timer is armed on this path, so the attempt rests here until begin() is called again.
    if (core.state().kind() != SignalingClient::State::Kind::online) {
        showBanner(QStringLiteral("Waiting for the connection to the Kestrow server…"));
        return;
    }
    // startPeer() reads the ICE servers when the offer arrives, so the refresh is requested before
    // the host is asked.
    core.signaling().refreshIce();
    sendToHost(QJsonObject{{"t", "connect"},
                           {"name", core.deviceName()},
                           {"caps", QJsonArray{QStringLiteral("displays"), QStringLiteral("audio")}}});
    armStall(20s);
}

void ViewerSession::handle(const QJsonObject& body)
{
    const QJsonValue t = body.value(QStringLiteral("t"));
    const QJsonValue sid = body.value(QStringLiteral("sid"));
    // Answers to an earlier attempt carry its sid and are ignored.
    if (!t.isString() || !sid.isString() || sid.toString() != sid_)
        return;
    const QString type = t.toString();
    if (type == u"challenge") {
        challenge(body);
    } else if (type == u"waiting") {
        // A person may take any length of time to click Allow, so the stall timer must not restart
        // the attempt and with it change the code on screen. The code is computed from both public
        // keys and the nonce, so it relies on challenge() having stored the nonce of this attempt.
        phase_ = Phase::waiting;
        stallTimer_.stop();
        const QString code = crypto::pairingCode(model_.core().identity().pub(), host_.pub, nonce_);
        klog(QStringLiteral("viewer: waiting for approval, code ") + code);
        showBanner(QStringLiteral("Waiting for someone at ") + hostName_
                   + QStringLiteral(" to click Allow.\nThe code on both screens should be  ") + code);
    } else if (type == u"reject") {
        reject(body);
    } else if (type == u"offer") {
        if (body.value(QStringLiteral("sdp")).isString())
            startPeer(body.value(QStringLiteral("sdp")).toString());
    } else if (type == u"ice") {
        // Candidates add to a link that exists; those that come before the offer has created one
        // are dropped.
        if (peer_)
            peer_->addCandidate(body);
    } else if (type == u"bye") {
        // In the other phases a "bye" changes nothing. While reconnecting, for instance, a retry
        // is already planned, and a second scheduleRetry() would double the delay once more.
        if (phase_ != Phase::live && phase_ != Phase::connecting)
            return;
        showBanner(hostName_ + QStringLiteral(" ended the session. Reconnecting…"));
        teardownPeer();
        scheduleRetry();
    }
}

// Picks the way in: a stored key, then a key just typed, then the password sheet, or approval at
// the host if unattended access is off, the salt is unusable or the user chose to ask. A challenge
// without a readable nonce is ignored, which leaves the stall timer to start over.
void ViewerSession::challenge(const QJsonObject& body)
{
    const QJsonValue nonceText = body.value(QStringLiteral("nonce"));
    const auto nonce = nonceText.isString() ? decodeBase64(nonceText.toString()) : std::nullopt;
    if (!nonce)
        return;
    nonce_ = *nonce;
    if (const QJsonValue name = body.value(QStringLiteral("name")); name.isString()) {
        hostName_ = name.toString();
        window_->setWindowTitle(hostName_ + QStringLiteral(" · Kestrow"));
    }
    const QJsonValue saltText = body.value(QStringLiteral("salt"));
    const auto salt = saltText.isString() ? decodeBase64(saltText.toString()) : std::nullopt;
    // The comparison is strict: only a JSON true counts, not 1 or "true".
    if (body.value(QStringLiteral("unattended")) == QJsonValue(true) && salt && !forceApproval_) {
        const auto stored = model_.core().env().secrets().get(storeAccount());
        // The stored record is the 16-byte salt followed by the key, 48 bytes in all, so the key
        // is the last 32. A record of another length or with another salt cannot answer this
        // challenge and is passed over.
        if (stored && stored->size() == 48 && stored->left(16) == *salt) {
            sendProof(stored->mid(16));
            return;
        }
        // A typed key is used here before it is stored: the sheet's answer restarts the attempt,
        // and the new challenge finds the key waiting. If the host's salt has changed meanwhile,
        // the sheet opens again.
        if (pendingKey_ && pendingKey_->salt == *salt) {
            sendProof(pendingKey_->key);
            return;
        }
        askPassword(*salt);
        return;
    }
    // An "auth" without a proof asks for approval by a person. The long limit covers the time
    // until the host reports "waiting", which stops the timer.
    sendToHost(QJsonObject{{"t", "auth"}});
    armStall(120s);
}

void ViewerSession::askPassword(const QByteArray& salt)
{
    phase_ = Phase::password;
    // Typing a password has no time limit, so the running stall timer must not restart the attempt
    // under the open sheet.
    stallTimer_.stop();
    showBanner(QStringLiteral("Enter the unattended-access password for ") + hostName_ + QStringLiteral("."));
    if (sheet_)
        sheet_->deleteLater();
    sheet_ = new PasswordSheet(window_.get(), hostName_);
    // The sheet's answer, the worker and the step back to the main thread may each come after the
    // session is gone, so they hold it weakly and check again at each stage.
    std::weak_ptr<ViewerSession> self = weak();
    sheet_->onAnswer = [self, salt](PasswordSheet::Answer answer, const QString& password) {
        auto session = self.lock();
        if (!session)
            return;
        // The sheet is still running this very callback, so it may only be deleted once control is
        // back in the event loop.
        session->sheet_->deleteLater();
        switch (answer) {
        case PasswordSheet::Answer::connect: {
            session->showBanner(QStringLiteral("Checking password…"));
            // The key takes a noticeable fraction of a second: derived off the main thread.
            QThreadPool::globalInstance()->start([self, salt, password] {
                QByteArray key = crypto::passwordKey(password, salt);
                postToMain([self, salt, key] {
                    auto session = self.lock();
                    // The window may have been closed while the key was being derived; begin()
                    // would bring a stopped session back to life.
                    if (!session || session->phase_ == Phase::stopped)
                        return;
                    // The salt is kept beside the key because a key is valid only for the salt it
                    // was derived with; challenge() compares it before use.
                    session->pendingKey_ = PendingKey{salt, key};
                    session->phase_ = Phase::connecting;
                    session->begin();
                });
            });
            break;
        }
        case PasswordSheet::Answer::askAtHost:
            // Stays set through failed attempts and is cleared when a link connects, so retries do
            // not bring the password sheet back.
            session->forceApproval_ = true;
            session->begin();
            break;
        case PasswordSheet::Answer::cancel:
            session->window_->close();
            break;
        }
    };
    sheet_->open();
}

// The proof covers the nonce and both public keys, so it fits this challenge only and must be
// computed anew for the next one. The message carries the proof, not the key.
void ViewerSession::sendProof(const QByteArray& key)
{
    const QByteArray proof = crypto::unattendedProof(key, nonce_, model_.core().identity().pub(), host_.pub);
    sendToHost(QJsonObject{{"t", "auth"}, {"proof", QString::fromLatin1(proof.toBase64())}});
    armStall(20s);
}

void ViewerSession::reject(const QJsonObject& body)
{
    const QString reason = stringOf(body, "reason");
    stallTimer_.stop();
    // Both copies of the key have to go. If either stayed, the next challenge with the same salt
    // would send the refused key again, and the sheet would not open. The short pause leaves the
    // banner readable before begin() replaces it.
    if (reason == u"bad-password") {
        model_.core().env().secrets().remove(storeAccount());
        pendingKey_.reset();
        phase_ = Phase::password;
        showBanner(QStringLiteral("That password was not accepted."));
        delayTimer_.start(300ms, [this] {
            phase_ = Phase::connecting;
            begin();
        });
    } else if (reason == u"locked") {
        stop(QStringLiteral("Too many wrong passwords. ") + hostName_
             + QStringLiteral(" is refusing password sign-in for 10 minutes."));
    } else if (reason == u"denied") {
        stop(QStringLiteral("The request was declined at ") + hostName_ + QStringLiteral("."));
    } else if (reason == u"no-screen-permission") {
        stop(hostName_ + QStringLiteral(" has not been given Screen Recording permission yet. Turn it on in Kestrow "
                                        "Host settings on that Mac."));
    } else if (reason == u"not-accepting") {
        stop(hostName_ + QStringLiteral(" is not accepting connections right now. Turn on “Let this computer be "
                                        "controlled” in Kestrow on that computer."));
    } else if (reason == u"unattended-off") {
        // The host no longer takes passwords, so the stored key is dropped and the next attempt
        // goes by approval. It starts at once, without the retry delay.
        model_.core().env().secrets().remove(storeAccount());
        forceApproval_ = true;
        begin();
    } else {
        // Reasons not known here, an empty one included, are treated as passing trouble and
        // retried.
        showBanner(hostName_ + QStringLiteral(" could not start the session (") + reason
                   + QStringLiteral("). Trying again…"));
        scheduleRetry();
    }
}

void ViewerSession::startPeer(const QString& offer)
{
    teardownPeer();
    std::shared_ptr<Peer> peer = Peer::create(peerIce(model_.core().signaling().ice()), false);
    if (!peer) {
        scheduleRetry();
        return;
    }
    peer_ = peer;
    // Must come after teardownPeer(), which stops this same timer.
    armStall(30s);
    std::weak_ptr<ViewerSession> self = weak();
    // The callbacks are stored in the link itself, so capturing it strongly would make it keep
    // itself alive. While an action runs, the locked pointers hold both the session and the link.
    std::weak_ptr<Peer> weakPeer = peer;
    // Callbacks of a link that was since replaced are dropped.
    auto guarded = [self, weakPeer](auto action) {
        return [self, weakPeer, action](auto&&... args) {
            auto session = self.lock();
            auto current = weakPeer.lock();
            if (session && current && session->peer_ == current)
                action(*session, current, args...);
        };
    };
    peer->onLocalCandidate = guarded([](ViewerSession& s, const std::shared_ptr<Peer>&, const QJsonObject& candidate) {
        QJsonObject body = candidate;
        body[QStringLiteral("t")] = QStringLiteral("ice");
        s.sendToHost(body);
    });
    peer->onVideoTrack = guarded([](ViewerSession& s, const std::shared_ptr<Peer>&, const std::shared_ptr<RemoteVideoTrack>& track) {
        s.routeTrack(track);
    });
    // Straight from the library's thread to the player's; the player outlives the link.
    SoundPlayer* sound = sound_.get();
    peer->setOnAudio([sound](const QByteArray& packet) { sound->receive(packet); });
    peer->onControlOpen = guarded([](ViewerSession& s, const std::shared_ptr<Peer>& p) {
        p->send(QJsonObject{{"t", "caps"}, {"localCursor", true}});
        s.startClipboard();
        s.startPing();
    });
    peer->onControl = guarded([](ViewerSession& s, const std::shared_ptr<Peer>&, const QJsonObject& message) {
        s.control(message);
    });
    peer->onState = guarded([](ViewerSession& s, const std::shared_ptr<Peer>& p, LinkState state) { s.linkState(p, state); });
    // Comes last, once the callbacks are in place, so that no track, candidate or state change set
    // off by the offer goes unheard. If no answer could be made, nothing is sent.
    peer->acceptOffer(offer, guarded([](ViewerSession& s, const std::shared_ptr<Peer>&, std::optional<QString> answer) {
        if (answer)
            s.sendToHost(QJsonObject{{"t", "answer"}, {"sdp", *answer}});
    }));
}

// Display 0 goes to the session window, higher ones to windows of their own. The card must leave
// the display before the track is replaced, because its detach hook finds the track through
// trackFor() and would otherwise reach the new one; it is restored after the new track is in place
// for the same reason.
void ViewerSession::routeTrack(const std::shared_ptr<RemoteVideoTrack>& track)
{
    // A negative number, as "screen-1" would give, is treated as display 0.
    const int index = std::max(displayIndex(track->id()), 0);
    klog(QStringLiteral("viewer: picture for display ") + QString::number(index + 1));
    // A track replacing a live one of the same display: the card leaves the old one.
    if (card_->cardDisplay() == index)
        card_->detachCard();
    if (index == 0) {
        if (track_)
            track_->removeRenderer(view_->renderer());
        track_ = track;
        track_->addRenderer(view_->renderer());
        card_->restoreCard(0);
        return;
    }
    // The first track of a display creates its window; a later one, after a reconnect, reuses the
    // entry, so the window stays where the user put it.
    auto& extra = extras_[index];
    if (!extra) {
        extra = std::make_unique<ExtraDisplay>(extraTitle(hostName_, index));
        RemoteView& view = extra->view();
        // The "disp" tag tells the host which display the input belongs to; input from the session
        // window goes without it.
        view.send = [this, index](const QJsonObject& message) {
            QJsonObject tagged = message;
            tagged[QStringLiteral("disp")] = index;
            noteInput(tagged);
            sendOnPeer(tagged);
        };
        // Beside the session window: 40 points right and down.
        extra->window().move(window_->frameGeometry().topLeft() + QPoint(40, 40));
    }
    extra->attach(track);
    card_->restoreCard(index);
}

void ViewerSession::linkState(const std::shared_ptr<Peer>& peer, LinkState state)
{
    klog(QStringLiteral("viewer: link ") + linkStateName(state));
    switch (state) {
    case LinkState::connected: {
        phase_ = Phase::live;
        // The next loss starts again with a delay of one second.
        retry_ = 1.0;
        stallTimer_.stop();
        clearBanner();
        // Approval was asked for this one connection; a later reconnect may use the password
        // again.
        forceApproval_ = false;
        // A typed password is remembered only once it produced a working link.
        if (pendingKey_) {
            // The same layout that challenge() reads back: salt first, then key.
            model_.core().env().secrets().set(storeAccount(), pendingKey_->salt + pendingKey_->key);
            pendingKey_.reset();
        }
        std::weak_ptr<Peer> weakPeer = peer;
        delayTimer_.start(2s, [weakPeer] {
            if (auto p = weakPeer.lock())
                p->describePath([](QString text) { klog(QStringLiteral("viewer: path ") + text); });
        });
        break;
    }
    case LinkState::disconnected: {
        showBanner(QStringLiteral("Connection interrupted. Reconnecting…"));
        std::weak_ptr<Peer> weakPeer = peer;
        // An interrupted link may recover by itself, so it gets six seconds; "connected" stops the
        // timer. The comparison makes sure that the link still waited for is the one that was
        // interrupted.
        stallTimer_.start(6s, [this, weakPeer] {
            if (peer_ && peer_ == weakPeer.lock() && phase_ != Phase::stopped) {
                phase_ = Phase::reconnecting;
                begin();
            }
        });
        break;
    }
    case LinkState::failed:
    case LinkState::closed:
        // After a refusal or a closed window the end of the link is expected and must not start a
        // new attempt.
        if (phase_ == Phase::stopped)
            return;
        showBanner(QStringLiteral("Connection lost. Reconnecting…"));
        phase_ = Phase::reconnecting;
        begin();
        break;
    case LinkState::connecting: break;
    }
}

void ViewerSession::control(const QJsonObject& body)
{
    const QString type = stringOf(body, "t");
    if (type == u"clip") {
        // The limit is in UTF-8 bytes, not characters: "é" is one character but counts as two.
        const QJsonValue s = body.value(QStringLiteral("s"));
        if (!s.isString() || std::size_t(s.toString().toUtf8().size()) > maxClipBytes)
            return;
        const QString text = s.toString();
        klog(QStringLiteral("viewer: clipboard text received (%1 characters)").arg(text.size()));
        // Keeps the text from going back to the host. clipText_ makes clipboardTick() skip it, and
        // the change count is read after setText() so that our own write does not look like a new
        // copy. Equal text is not written again.
        clipText_ = text;
        platform::Clipboard& clipboard = platform::Clipboard::shared();
        if (clipboard.text() != text)
            clipboard.setText(text);
        clipCount_ = clipboard.changeCount();
    } else if (type == u"updating") {
        // Any answer counts, so the "did not answer" notice of requestRemoteUpdate() must no
        // longer appear.
        updateAsked_ = false;
        updateTimer_.stop();
        if (body.value(QStringLiteral("ok")) == QJsonValue(true)) {
            showBanner(hostName_ + QStringLiteral(" is updating Kestrow.\nIt will be back in your list in about a minute."));
        } else {
            showBanner(hostName_ + QStringLiteral(" already has the newest Kestrow."));
            clearBannerLater(5s, nullptr);
        }
    } else if (type == u"info") {
        if (body.value(QStringLiteral("canControl")) == QJsonValue(false)) {
            // Warns when control is lost and on the first report, but not on repeated ones. It
            // reads the old canControl_, so the assignment has to follow.
            if (canControl_ || !warnedNoControl_)
                warnNoControl();
            canControl_ = false;
        } else {
            // Anything other than an explicit false counts as control, a missing value included.
            // The banner is cleared only on the change from no control, so unrelated banners stay
            // up when reports repeat.
            if (!canControl_ && phase_ == Phase::live)
                clearBanner();
            canControl_ = true;
        }
    } else if (type == u"cur") {
        const auto pointer = remotePointer(body);
        if (!pointer)
            return;
        const QCursor cursor = pointer->cursor();
        view_->setRemoteCursor(cursor);
        for (const auto& [index, extra] : extras_)
            extra->view().setRemoteCursor(cursor);
    }
}

// Reminds the user when input cannot take effect, but only for "mb" and "k" messages with "d"
// true, so other input does not raise the banner. At most one reminder comes per ten seconds:
// after a warning at 0 ms, one at 10,000 ms is still silent and one at 10,001 ms warns.
void ViewerSession::noteInput(const QJsonObject& body)
{
    if (canControl_ || phase_ != Phase::live)
        return;
    const QString type = stringOf(body, "t");
    if ((type != u"mb" && type != u"k") || body.value(QStringLiteral("d")) != QJsonValue(true))
        return;
    const std::int64_t now = Clock::current().monotonicMs();
    if (!lastNoControlWarningMs_ || now - *lastNoControlWarningMs_ > 10'000)
        warnNoControl();
}

void ViewerSession::warnNoControl()
{
    warnedNoControl_ = true;
    lastNoControlWarningMs_ = Clock::current().monotonicMs();
    showBanner(QStringLiteral("You can see ") + hostName_
               + QStringLiteral(" but your mouse and keyboard are not reaching it.\nOn that computer open Kestrow, "
                                "click This Computer, and turn on Accessibility."));
    // The condition reads the time of the latest warning, which is set above and so is present.
    // After 8 seconds the age is about 8000 ms and the banner goes; had a newer warning come at
    // 3000 ms, its age would be 5000 ms and it would stay.
    clearBannerLater(8s, [this] { return Clock::current().monotonicMs() - *lastNoControlWarningMs_ >= 7500; });
}

void ViewerSession::requestRemoteUpdate()
{
    updateAsked_ = true;
    sendOnPeer(QJsonObject{{"t", "update"}});
    showBanner(QStringLiteral("Asking ") + hostName_ + QStringLiteral(" to update Kestrow…"));
    updateTimer_.start(25s, [this] {
        if (!std::exchange(updateAsked_, false))
            return;
        showBanner(hostName_ + QStringLiteral(" did not answer. Its Kestrow is too old to update itself:\ninstall the "
                                              "new version on it once, and after that it can."));
        clearBannerLater(9s, nullptr);
    });
}

void ViewerSession::gotVideoSize(QSizeF size)
{
    // Fits the window to the picture once in the session's life. sized_ survives reconnects, so a
    // size the user chose later is not overridden.
    if (std::exchange(sized_, true))
        return;
    window_->resize(fittedWindowSize(size, visibleScreenSize(window_.get()), 0.85).toSize());
    if (const QScreen* screen = window_->screen()) {
        QRect frame = window_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window_->move(frame.topLeft());
    }
}

void ViewerSession::startClipboard()
{
    // Takes the present state as already seen: what was copied before the link opened is not sent,
    // only what is copied afterwards.
    clipCount_ = platform::Clipboard::shared().changeCount();
    clipTimer_.startRepeating(500ms, [this] { clipboardTick(); });
}

void ViewerSession::clipboardTick()
{
    platform::Clipboard& clipboard = platform::Clipboard::shared();
    if (clipboard.changeCount() == clipCount_)
        return;
    // The count is noted before the text is judged, so content that is not text or is too large is
    // looked at once and not on every tick.
    clipCount_ = clipboard.changeCount();
    const std::optional<QString> text = clipboard.text();
    if (!text || std::size_t(text->toUtf8().size()) > maxClipBytes || text == clipText_)
        return;
    clipText_ = text;
    sendOnPeer(QJsonObject{{"t", "clip"}, {"s", *text}});
}

void ViewerSession::startPing()
{
    pingTicks_ = 0;
    pingTimer_.startRepeating(2s, [this] { pingTick(); });
}

void ViewerSession::pingTick()
{
    // Ticks are 2 seconds apart, so every fifth one, about every 10 seconds, logs the video
    // figures and lets the card correct itself.
    if (++pingTicks_ % 5 == 0) {
        if (peer_)
            peer_->describeVideo([](QString text) { klog(QStringLiteral("viewer: video ") + text); });
        card_->periodicCorrection();
    }
    sendOnPeer(QJsonObject{{"t", "ping"}, {"ts", Clock::current().wallSeconds()}});
}

// The phase is tested when the timer fires, not when it is armed: by then the session may be live,
// stopped or waiting for a person, and none of these should be restarted.
void ViewerSession::armStall(std::chrono::seconds after)
{
    stallTimer_.start(after, [this] {
        if (phase_ != Phase::connecting && phase_ != Phase::reconnecting)
            return;
        showBanner(QStringLiteral("Still trying to reach ") + hostName_ + QStringLiteral("…"));
        scheduleRetry();
    });
}

// The delay doubles from one second up to ten: 1, 2, 4, 8, 10, 10. The current value is used
// before the next is stored, and a connected link sets it back to 1. A stopped session is left
// alone.
void ViewerSession::scheduleRetry()
{
    if (phase_ == Phase::stopped)
        return;
    phase_ = Phase::reconnecting;
    const double delay = retry_;
    retry_ = std::min(2 * delay, 10.0);
    retryTimer_.start(std::chrono::milliseconds(qint64(delay * 1000)), [this] { begin(); });
}

void ViewerSession::hostUnreachable()
{
    // A live session talks over its own link, so the host's absence from signaling does not end
    // it.
    if (phase_ == Phase::live || phase_ == Phase::stopped)
        return;
    showBanner(hostName_ + QStringLiteral(" is offline. Trying again…"));
    scheduleRetry();
}

// Also runs when there is no link, as at the start of begin(). The card is detached first, while
// the tracks it has to leave can still be found. Extra windows stay open without a picture, ready
// for the next link. retryTimer_ is not touched, so callers that want no further attempt must stop
// it themselves.
void ViewerSession::teardownPeer()
{
    stallTimer_.stop();
    clipTimer_.stop();
    pingTimer_.stop();
    // The card keeps running; the display's next track feeds it again.
    card_->detachCard();
    if (track_)
        track_->removeRenderer(view_->renderer());
    track_.reset();
    for (const auto& [index, extra] : extras_)
        extra->detach();
    sound_->stop();
    if (peer_) {
        peer_->close();
        peer_.reset();
    }
}

void ViewerSession::stop(const QString& text)
{
    // The phase is set before the teardown so that a state change from the closing link cannot
    // start a reconnect. The window stays open to show the reason.
    phase_ = Phase::stopped;
    retryTimer_.stop();
    teardownPeer();
    showBanner(text + QStringLiteral("\nClose this window and connect again to retry."));
}

QList<int> ViewerSession::pictures() const
{
    QList<int> shown;
    if (track_)
        shown.append(0);
    for (const auto& [index, extra] : extras_)
        if (extra->track())
            shown.append(index);
    return shown;
}

void ViewerSession::windowWillClose()
{
    // Once the model has forgotten a stopped session there is nothing left to release, so a second
    // call does nothing.
    if (phase_ == Phase::stopped && !model_.sessions().contains(host_.id))
        return;
    phase_ = Phase::stopped;
    retryTimer_.stop();
    delayTimer_.stop();
    // Goes through signaling and needs no link, so a host still waiting for approval hears of it
    // too.
    sendToHost(QJsonObject{{"t", "bye"}});
    teardownPeer();
    card_->stopCard();
    if (sheet_)
        sheet_->deleteLater();
    for (const auto& [index, extra] : extras_) {
        // The handler is removed before close() so that closing the window from here does not call
        // back into code that works on the displays being released.
        extra->window().onClose = nullptr;
        extra->window().close();
    }
    extras_.clear();
    window_->onClose = nullptr;
    window_->hide();
    // Comes last: the model keeps the session until the current event is over, so the window is
    // not destroyed inside its own close handling.
    model_.forget(host_.id);
}

PasswordSheet* ViewerSession::passwordSheet() const { return sheet_; }

void ViewerSession::windowDidResignKey() { view_->releaseModifiers(); }

} // namespace kestrow
