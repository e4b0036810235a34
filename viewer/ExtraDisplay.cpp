/*
 * Connects a remote video track to a window of its own: attaching swaps the view's renderer from
 * the old track to the new, and the first frame sizes the window.
 */
#include "ExtraDisplay.h"

#include "RemoteView.h"
#include "ViewerWindow.h"
#include "peer/RemoteVideoTrack.h"

namespace kestrow {

ExtraDisplay::ExtraDisplay(const QString& title)
    : view_(new RemoteView(QSize(1280, 720)))
{
    window_ = std::make_unique<ViewerWindow>(view_, QSize(1280, 720), QSize(480, 270));
    window_->setWindowTitle(title);
    window_->onResignKey = [this] { view_->releaseModifiers(); };
    view_->onFirstFrame = [this](QSizeF size) { sizeTo(size, visibleScreenSize(window_.get())); };
}

// Runs before the members are destroyed, so the renderer leaves the track first.
ExtraDisplay::~ExtraDisplay() { detach(); }

void ExtraDisplay::attach(std::shared_ptr<RemoteVideoTrack> track)
{
    // Must precede the assignment, since removal needs the old track; a null `track` still shows
    // the window.
    detach();
    track_ = std::move(track);
    if (track_)
        track_->addRenderer(view_->renderer());
    window_->setAttribute(Qt::WA_ShowWithoutActivating);
    window_->show();
    window_->raise();
}

void ExtraDisplay::detach()
{
    if (track_)
        track_->removeRenderer(view_->renderer());
    track_.reset();
}

void ExtraDisplay::sizeTo(QSizeF size, QSizeF screen)
{
    // The first call sets the flag, so later calls return here.
    if (std::exchange(sized_, true))
        return;
    // Not re-centred: the session placed it beside its own window.
    window_->resize(fittedWindowSize(size, screen, 0.7).toSize());
}

} // namespace kestrow
