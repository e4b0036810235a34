#pragma once
// The host's half of a live session for viewer tests: a real peer link answering the viewer's
// approval requests, its display tracks fed with flat pictures.
#include "ViewerFixture.h"

#include "core/VideoFrame.h"
#include "peer/Peer.h"

#include <QJsonObject>
#include <QList>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kestrow::test {

// A flat I420 picture of luma `y` (grey).
VideoFrame flat(int width, int height, std::uint8_t y);

// Answers every approval request with an offer of `displays` display tracks and the audio
// channel, and feeds them pictures from a thread of its own: display i is (320 + 160 i) × 240
// of luma 60 + 60 i.
class LiveHost {
public:
    LiveHost(ScriptedHost& host, int displays) : host_(host), displays_(displays) {}
    ~LiveHost() { end(); }

    void start(const QString& sid);
    // What the viewer sent on the set-up path for this session.
    void deliver(const QJsonObject& body);
    void end();
    bool gotControl(const QString& t, int from = 0) const;

    std::shared_ptr<Peer> peer;
    std::vector<std::shared_ptr<VideoSource>> sources;
    QList<QJsonObject> control;
    QList<LinkState> states;

private:
    ScriptedHost& host_;
    int displays_;
    QString sid_;
    std::atomic<bool> stop_{false};
    std::thread pusher_;
};

// A viewer fixture whose host answers with a live link.
class LiveViewerFixture : public ViewerFixture {
protected:
    explicit LiveViewerFixture(int displays) : displays_(displays) {}
    void SetUp() override;
    void TearDown() override;
    // From "connect" to a connected link, through approval (or the proof, when `salt` is given).
    void goLive(std::optional<QByteArray> salt = std::nullopt);
    // Real-time waits for the link, the manual clock for the session's own timers.
    void tick(std::chrono::milliseconds by);

    std::unique_ptr<LiveHost> live;

private:
    int displays_;
};

} // namespace kestrow::test
