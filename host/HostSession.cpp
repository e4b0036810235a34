/*
 * Runs one viewer's session from capture start to teardown. begin() installs the peer callbacks
 * and starts the captures; when the last one has reported, the offer goes out through the model,
 * which later passes in the answer and candidates. The open control channel then carries screen
 * info, clipboard text and pointer shapes, while link states drive the timers that end a lost
 * session. Because the model may drop the session at any point, callbacks lock a weak pointer and
 * check current() first. So begin() needs a session that is owned by a shared_ptr and already
 * current in the model.
 */
#include "HostSession.h"

#include "HostModel.h"
#include "ScreenCapturer.h"
#include "account/AppCore.h"
#include "core/Log.h"
#include "platform/Clipboard.h"
#include "platform/DisplayAwake.h"
#include "platform/Permissions.h"

#include <QLineF>

#include <cstdlib>

namespace kestrow {

// Nothing starts here: weak_from_this() is still empty inside a constructor, so callbacks have to
// wait for begin().
HostSession::HostSession(HostModel& model, QString sid, QString viewerId, QString viewerName,
                         std::shared_ptr<Peer> peer, std::vector<std::shared_ptr<FrameSource>> sources,
                         std::unique_ptr<Injector> injector, std::shared_ptr<SoundSender> sound)
    : model_(&model)
    , sid_(std::move(sid))
    , viewerId_(std::move(viewerId))
    , viewerName_(std::move(viewerName))
    , peer_(std::move(peer))
    , sources_(std::move(sources))
    , injector_(std::move(injector))
    , sound_(std::move(sound))
    , clipCount_(platform::Clipboard::shared().changeCount())
{
}

HostSession::~HostSession()
{
    // A session dropped without end() (the model went first) still lets go of everything.
    if (!ended_) {
        // Unlike end(), this sends no "bye", since the model that would carry it may be gone.
        for (const auto& source : sources_)
            source->stop();
        injector_->releaseAll();
        peer_->close();
        platform::releaseDisplayAwake(displayAssertion_);
    }
}

// Null when the model is destroyed, and also when it has dropped this session or taken another, so
// late callbacks from an old session can't act on a new one.
HostModel* HostSession::current() const
{
    HostModel* model = model_.data();
    return model && model->session().get() == this ? model : nullptr;
}

void HostSession::sendControl(const QJsonObject& message)
{
    if (sendHook)
        sendHook(message);
    else
        peer_->send(message);
}

// With a hook set, the channel counts as open, so messages flow without a real link.
bool HostSession::controlOpen() const { return sendHook ? true : peer_->controlOpen(); }

void HostSession::acceptAnswer(const QString& sdp) { peer_->acceptAnswer(sdp); }

void HostSession::addCandidate(const QJsonObject& body) { peer_->addCandidate(body); }

// ---- start

void HostSession::begin()
{
    platform::declareUserActivity(QStringLiteral("Kestrow session"));
    // The returned id is kept for the release in end(); 0 stands for nothing held.
    displayAssertion_ = platform::holdDisplayAwake(QStringLiteral("Kestrow session in progress"));
    // The callbacks go in before the captures start, because the last capture report triggers the
    // offer and local candidates can follow from there.
    installPeerCallbacks();
    startSources();
    klog(QStringLiteral("host: session accepted for ") + viewerName_);
}

void HostSession::installPeerCallbacks()
{
    const std::weak_ptr<HostSession> weak = weak_from_this();
    // The session owns the peer and the peer owns these callbacks, so a strong pointer in them
    // would keep both alive for good. The strong one returned here lasts for a single call, which
    // keeps the session valid even if that call ends it.
    auto live = [weak]() -> std::shared_ptr<HostSession> {
        auto self = weak.lock();
        return self && self->current() ? self : nullptr;
    };
    peer_->onLocalCandidate = [live](const QJsonObject& candidate) {
        if (auto self = live()) {
            // Candidates travel through the model and not the control channel, which isn't open
            // until the link stands. "t" and "sid" let the viewer match them to this session.
            QJsonObject body = candidate;
            body[QStringLiteral("t")] = QStringLiteral("ice");
            body[QStringLiteral("sid")] = self->sid_;
            self->current()->send(self->viewerId_, body);
        }
    };
    peer_->onControl = [live](const QJsonObject& message) {
        if (auto self = live())
            self->control(message);
    };
    peer_->onControlOpen = [live] {
        if (auto self = live()) {
            self->sendInfo();
            self->startClipboard();
        }
    };
    peer_->onState = [live](LinkState state) {
        if (auto self = live())
            self->linkState(state);
    };
}

void HostSession::startSources()
{
    // Set before the first start, so a source that reports from inside its own start() already
    // finds the full count.
    startsLeft_ = sources_.size();
    const std::weak_ptr<HostSession> weak = weak_from_this();
    for (std::size_t i = 0; i < sources_.size(); ++i)
        sources_[i]->start([weak, i](const CaptureResult& result) {
            if (auto self = weak.lock(); self && self->current())
                self->captureStarted(i, result);
        });
}

void HostSession::captureStarted(std::size_t index, const CaptureResult& result)
{
    if (const auto* error = std::get_if<CaptureError>(&result)) {
        klog(QStringLiteral("host: capture of display %1 failed: %2").arg(index + 1).arg(error->description));
        // Only the main display is essential. When a further one fails, it is left out of
        // geometries_ and the session goes on without it.
        if (index == 0) {
            HostModel* model = current();
            // Sent before endSession(), so the viewer gets the reason ahead of the "bye" from
            // end(). The return then skips the countdown, and no offer is made.
            model->send(viewerId_, QJsonObject{{QStringLiteral("t"), QStringLiteral("reject")},
                                               {QStringLiteral("sid"), sid_},
                                               {QStringLiteral("reason"), QStringLiteral("no-screen-permission")}});
            model->endSession(QStringLiteral("screen capture failed"));
            return;
        }
    } else {
        const auto& geometry = std::get<ScreenGeometry>(result);
        geometries_[int(index)] = geometry;
        if (index == 0)
            injector_->bounds = geometry.bounds;
        // Installed after a successful start, so a failed start is reported once, through its
        // result. From here on, any one display that stops ends the whole session.
        if (auto* capturer = dynamic_cast<ScreenCapturer*>(sources_[index].get())) {
            const std::weak_ptr<HostSession> weak = weak_from_this();
            capturer->onStopped = [weak](const std::optional<CaptureError>&) {
                if (auto self = weak.lock())
                    if (HostModel* model = self->current())
                        model->endSession(QStringLiteral("screen capture stopped"));
            };
        }
    }
    // Failed further displays count as well. With three sources the count goes 2, 1, 0, and only
    // the third report goes on to the offer. Each source must report once, or the offer would go
    // out early.
    if (--startsLeft_ != 0)
        return;
    const std::weak_ptr<HostSession> weak = weak_from_this();
    peer_->makeOffer([weak](std::optional<QString> sdp) {
        // The offer arrives later, when the session may already be over, so ownership and
        // current() are checked again.
        auto self = weak.lock();
        HostModel* model = self ? self->current() : nullptr;
        if (!model)
            return;
        if (!sdp) {
            klog(QStringLiteral("host: no offer could be made for ") + self->viewerName_);
            return;
        }
        model->send(self->viewerId_, QJsonObject{{QStringLiteral("t"), QStringLiteral("offer")},
                                                 {QStringLiteral("sid"), self->sid_},
                                                 {QStringLiteral("sdp"), *sdp}});
    });
    // If the channel opened before the main display's size was known, that sendInfo() returned
    // without sending; this call makes up for it.
    if (controlOpen())
        sendInfo();
}

// ---- the viewer's view of this computer

void HostSession::sendInfo()
{
    // Without the main display's geometry there is no size to report, so nothing is sent.
    // "displays" counts the captures that started: three sources with one failure give 2.
    const auto main = geometries_.find(0);
    HostModel* model = model_.data();
    if (main == geometries_.end() || !model)
        return;
    // The variable's mere presence turns control off, whatever its value.
    const bool canControl = platform::currentPermissions().access && !std::getenv("KESTROW_TEST_NOACCESS");
    sendControl(QJsonObject{{QStringLiteral("t"), QStringLiteral("info")},
                            {QStringLiteral("w"), main->second.pixelWidth},
                            {QStringLiteral("h"), main->second.pixelHeight},
                            {QStringLiteral("name"), model->core().deviceName()},
                            {QStringLiteral("displays"), int(geometries_.size())},
                            {QStringLiteral("canControl"), canControl}});
}

// ---- the link

void HostSession::linkState(LinkState state)
{
    klog(QStringLiteral("host: link ") + linkStateName(state));
    const std::weak_ptr<HostSession> weak = weak_from_this();
    switch (state) {
    case LinkState::failed:
        // onState has just checked that the session is current, so current() isn't null here.
        current()->endSession(QStringLiteral("connection lost"));
        return;
    case LinkState::closed:
        // A viewer that closes its window sends "bye" through the server and closes the link at
        // once; the link's end usually arrives first. Its "bye" still ends the session as "viewer
        // left" if it follows within a moment.
        injector_->releaseAll();
        dropTimer_.start(byeAfterClose, [weak] {
            if (auto self = weak.lock())
                if (HostModel* model = self->current())
                    model->endSession(QStringLiteral("connection lost"));
        });
        return;
    case LinkState::connected:
        // A link that comes back within dropAfter cancels the pending end, and the session
        // continues.
        dropTimer_.stop();
        statsTimer_.startRepeating(statsInterval, [weak] {
            if (auto self = weak.lock(); self && self->current())
                self->peer_->describeVideo([](const QString& text) { klog(QStringLiteral("host: video ") + text); });
        });
        // The path is read a little after connecting, and its text arrives later still, hence the
        // second check inside.
        pathTimer_.start(pathAfter, [weak] {
            if (auto self = weak.lock(); self && self->current())
                self->peer_->describePath([weak](const QString& text) {
                    auto self = weak.lock();
                    HostModel* model = self ? self->current() : nullptr;
                    if (!model)
                        return;
                    model->setPathText(text);
                    klog(QStringLiteral("host: path ") + text);
                });
        });
        return;
    case LinkState::disconnected:
        // The viewer can't send a key or button release over a broken link, so held input is let
        // go at once and not when the timer ends.
        injector_->releaseAll();
        // A disconnected link can recover by itself, so it gets 20 seconds, against 3 for one that
        // was closed.
        dropTimer_.start(dropAfter, [weak] {
            if (auto self = weak.lock())
                if (HostModel* model = self->current())
                    model->endSession(QStringLiteral("connection lost"));
        });
        return;
    case LinkState::connecting:
        return;
    }
}

// ---- end

void HostSession::end()
{
    if (ended_)
        return;
    // Set first, so a second end() returns early and the destructor skips its own cleanup.
    ended_ = true;
    clipTimer_.stop();
    dropTimer_.stop();
    cursorTimer_.stop();
    statsTimer_.stop();
    pathTimer_.stop();
    injector_->releaseAll();
    for (const auto& source : sources_)
        source->stop();
    // This uses model_ and not current(): the model has already let go of the session, so
    // current() would be null and the "bye" would never go out.
    if (HostModel* model = model_.data())
        model->send(viewerId_, QJsonObject{{QStringLiteral("t"), QStringLiteral("bye")}, {QStringLiteral("sid"), sid_}});
    peer_->close();
    if (displayAssertion_ != 0) {
        platform::releaseDisplayAwake(displayAssertion_);
        displayAssertion_ = 0;
    }
}

// ---- clipboard

namespace {

// The clipboard limit applies to the encoded size, which can exceed the character count: "é" is
// one character but two bytes.
qsizetype utf8Length(const QString& text) { return text.toUtf8().size(); }

// Counts code points for the log by skipping the second half of each surrogate pair, so an emoji
// stored as two units counts once.
qsizetype characterCount(const QString& text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (!text.at(i).isLowSurrogate())
            ++count;
    return count;
}

} // namespace

void HostSession::startClipboard()
{
    // What is on the clipboard when the channel opens stays here; the next change goes over.
    clipCount_ = platform::Clipboard::shared().changeCount();
    const std::weak_ptr<HostSession> weak = weak_from_this();
    clipTimer_.startRepeating(clipInterval, [weak] {
        if (auto self = weak.lock(); self && self->current())
            self->pollClipboard();
    });
}

void HostSession::pollClipboard()
{
    platform::Clipboard& clipboard = platform::Clipboard::shared();
    if (clipboard.changeCount() == clipCount_)
        return;
    // Stored before the checks below, so content that is too long or isn't text is looked at once
    // and not again at each poll.
    clipCount_ = clipboard.changeCount();
    const std::optional<QString> text = clipboard.text();
    // Text equal to the last one sent or received isn't sent, which keeps a viewer's own text from
    // going back to it. Exactly 1,000,000 bytes still pass.
    if (!text || utf8Length(*text) > maxClipBytes || text == clipText_)
        return;
    clipText_ = *text;
    sendControl(QJsonObject{{QStringLiteral("t"), QStringLiteral("clip")}, {QStringLiteral("s"), *text}});
}

void HostSession::clipFromViewer(const QString& text)
{
    klog(QStringLiteral("host: clipboard text received (%1 characters)").arg(characterCount(text)));
    clipText_ = text;
    platform::Clipboard& clipboard = platform::Clipboard::shared();
    // Equal text isn't written again, so other formats of the same content stay on the clipboard.
    if (clipboard.text() != text)
        clipboard.setText(text);
    // Read after the write, so the next poll doesn't take this change for one made locally.
    clipCount_ = clipboard.changeCount();
}

// ---- pointer

void HostSession::startViewerDrawnPointer()
{
    // A viewer may ask more than once; the timer and the log line are needed just the first time.
    if (viewerDrawsCursor_)
        return;
    viewerDrawsCursor_ = true;
    klog(QStringLiteral("host: viewer draws the pointer itself"));
    const std::weak_ptr<HostSession> weak = weak_from_this();
    cursorTimer_.startRepeating(cursorInterval, [weak] {
        if (auto self = weak.lock(); self && self->current())
            self->updatePointer();
    });
}

void HostSession::updatePointer()
{
    if (!viewerDrawsCursor_)
        return;
    // The pointer stays in the video unless the viewer's own pointer is inside the picture, where
    // two would be seen.
    bool inPicture = true;
    if (viewerPointerInside_) {
        const auto now = Clock::current().monotonicMs();
        const auto system = injector_->systemPointer();
        // Shows the pointer again when the local mouse was moved. With the viewer's last point at
        // (100, 100) over 500 ms ago, a system pointer at (103, 104) is 5 away and counts; (102,
        // 102) is about 2.8 away and doesn't.
        inPicture = injector_->lastPoint && now - injector_->lastPointAt > localMoveAfterMs && system
                    && QLineF(*system, *injector_->lastPoint).length() > localMoveDistance;
    }
    for (const auto& source : sources_)
        if (auto* capturer = dynamic_cast<ScreenCapturer*>(source.get()))
            capturer->setCursorInVideo(inPicture);

    // Created on first use, so sessions whose viewer doesn't draw the pointer never set up a
    // reader.
    if (!pointerReader_)
        pointerReader_.emplace();
    const std::optional<PointerShape> shape = pointerReader_->read();
    // The timer runs every 100 ms, so an image equal to the last one sent is skipped to keep the
    // channel quiet.
    if (!shape || shape->png == cursorSent_)
        return;
    cursorSent_ = shape->png;
    klog(QStringLiteral("host: pointer shape sent (%1x%2, %3 bytes)").arg(shape->w).arg(shape->h).arg(shape->png.size()));
    sendControl(QJsonObject{{QStringLiteral("t"), QStringLiteral("cur")},
                            {QStringLiteral("png"), QString::fromLatin1(shape->png.toBase64())},
                            {QStringLiteral("w"), shape->w},
                            {QStringLiteral("h"), shape->h},
                            {QStringLiteral("hx"), shape->hx},
                            {QStringLiteral("hy"), shape->hy},
                            {QStringLiteral("v"), 2}});
}

} // namespace kestrow
