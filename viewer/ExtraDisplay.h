#pragma once
#include <QSizeF>
#include <QString>
#include <memory>

namespace kestrow {

class RemoteVideoTrack;
class RemoteView;
class ViewerWindow;

// The window of one further display of the host: its own remote view, attached to that display's
// track and re-attached to the new track after each reconnect. Closing it by hand only hides it.
class ExtraDisplay {
public:
    explicit ExtraDisplay(const QString& title);
    ~ExtraDisplay();

    ViewerWindow& window() const { return *window_; }
    RemoteView& view() const { return *view_; }
    const std::shared_ptr<RemoteVideoTrack>& track() const { return track_; }

    // Shows `track` in the view (leaving the previous one) and brings the window to the front
    // without taking the keyboard.
    void attach(std::shared_ptr<RemoteVideoTrack> track);
    // Leaves the current track; the window stays.
    void detach();
    // Fits the window to the first picture's size; later sizes leave it as the user made it.
    void sizeTo(QSizeF size, QSizeF screen);

private:
    std::unique_ptr<ViewerWindow> window_;
    RemoteView* view_;
    std::shared_ptr<RemoteVideoTrack> track_;
    bool sized_ = false;
};

} // namespace kestrow
