#pragma once
#include "CardOutput.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

// The card output of one viewer session: at most one output, fed from one display, remembered
// per host ("cardOut." + host id in the standard store) and brought back when the display's
// track arrives again. The session owns one and tells it what happens; it reaches the session's
// parts only through the hooks. Main thread only.
class SessionCard {
public:
    struct Hooks {
        // Adds or removes a renderer on the display's video track, when that track exists.
        std::function<void(int display, const std::shared_ptr<VideoFrameSink>& renderer)> attach;
        std::function<void(int display, const std::shared_ptr<VideoFrameSink>& renderer)> detach;
        // With a tap: the sound player feeds it (16-bit stereo, on its thread) and local playback
        // is muted (volume 0). Without (empty function): no tap, unmuted, volume 1.
        std::function<void(std::function<void(const QByteArray& pcm16)> tap)> routeSound;
        // The peer's playout hold-back of that track id ("screen", "screen1", …), if known.
        std::function<std::optional<double>(const QString& trackId)> holdBackMs;
        // Whether another session of the viewer plays on this output index.
        std::function<bool(int deviceIndex)> outputBusyElsewhere;
        // A modal alert with a title and an informative text.
        std::function<void(const QString& title, const QString& text)> alert;
    };

    SessionCard(QString hostId, Hooks hooks);
    // The window closed: the output stops.
    ~SessionCard();
    SessionCard(const SessionCard&) = delete;
    SessionCard& operator=(const SessionCard&) = delete;

    // None on success, else the message for the user (and nothing changed).
    std::optional<QString> startCard(int display, const CardOutput::Device& device, const QString& mode);
    // Stops the output; the remembered choice stays.
    void stopCard();
    // A display's video track arrived: the running output is attached again when it feeds that
    // display; without an output, the one remembered for this host and display is started.
    void restoreCard(int display);
    // The peer went down: the output keeps running, detached from the dead track.
    void detachCard();
    // Every 10 seconds (the session's ping): re-targets the sound delay and logs the counters.
    void periodicCorrection();

    int cardSoundTarget(int display);
    static int cardSoundTrimMs();
    // The user switched the output off for this host (the menu): it is not restored again.
    void forgetCard();

    const std::shared_ptr<CardOutput>& card() const { return card_; }
    int cardDisplay() const { return cardDisplay_; }

    static QString trackId(int display);

private:
    QString hostId_;
    Hooks hooks_;
    std::shared_ptr<CardOutput> card_;
    int cardDisplay_ = -1;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

} // namespace kestrow
