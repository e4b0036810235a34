#pragma once
#include "QtPrinters.h"
#include "TempHome.h"
#include "account/AppCore.h"
#include "core/Clock.h"
#include "core/DeviceIdentity.h"
#include "host/HostModel.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryFile>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

// For tests whose requests must be accepted: capture permission comes from the X display.
#define NEEDS_DISPLAY()                                                                            \
    if (!needsDisplay())                                                                           \
    GTEST_SKIP() << "no X display offering capture; run through scripts/with-services.sh"

namespace kestrow::test {

// A viewer device: its own key, so its id and public key are real.
struct Viewer {
    DeviceIdentity identity = DeviceIdentity::generate();
    QString id() const { return identity.id(); }
    QByteArray pub() const { return identity.pub(); }
};

// Stands in for the host session: records what the model routes to it.
class FakeSession : public HostSessionLink {
public:
    FakeSession(Pending request, QString sid) : request(std::move(request)), sid_(std::move(sid)) {}

    QString sid() const override { return sid_; }
    QString viewerId() const override { return request.viewerId; }
    void begin() override { ++begun; }
    void end() override { ++ended; }
    bool controlOpen() const override { return open; }
    void sendInfo() override { ++infos; }
    void acceptAnswer(const QString& sdp) override { answers.push_back(sdp); }
    void addCandidate(const QJsonObject& body) override { candidates.push_back(body); }

    Pending request;
    QString sid_;
    int begun = 0;
    int ended = 0;
    int infos = 0;
    bool open = false;
    std::vector<QString> answers;
    std::vector<QJsonObject> candidates;
};

// Everything written to standard error while it lives; klog writes there at once.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    QString text() const;

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

struct Sent {
    QString to;
    QJsonObject body;
};

struct Prompt {
    QString name;
    QString code;
    HostModel::Answer answer;
};

// A host model on a real core in a private home, with a manual clock, every set-up message it
// sends collected, fake sessions, and the approval prompt captured.
class HostFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Drops model and core and builds them again from the stores, as after a restart.
    void restart();

    void deliver(const Viewer& from, const QJsonObject& body);
    // "connect" with a name and both caps unless `fields` says otherwise; returns the replies.
    std::vector<Sent> connect(const Viewer& from, const QString& sid, QJsonObject fields = defaultConnect());
    // The one challenge a "connect" got (fails the test when there is not exactly one).
    QJsonObject challenge(const Viewer& from, const QString& sid);
    std::vector<Sent> auth(const Viewer& from, const QString& sid, std::optional<QString> proof = std::nullopt);
    // The Base64 proof a viewer computes from the key and the challenge's nonce.
    QString proof(const QByteArray& key, const QJsonObject& challenge, const Viewer& from) const;
    // Through the prompt: connect, ask, allow. Leaves the session running.
    void approve(const Viewer& from, const QString& sid);

    std::vector<Sent> take();
    static QJsonObject defaultConnect();
    static QString rejectReason(const std::vector<Sent>& replies);
    // Skips (or, under the test services, fails) a test that needs capture permission.
    bool needsDisplay();
    std::shared_ptr<FakeSession> lastSession() const { return sessions.empty() ? nullptr : sessions.back(); }

    std::optional<TempHome> home;
    std::optional<ScopedEnv> profile;
    std::optional<ScopedEnv> systemBus;
    std::optional<ScopedManualClock> time;
    std::unique_ptr<AppCore> core;
    std::unique_ptr<HostModel> host;

    std::vector<Sent> sent;
    std::vector<std::shared_ptr<FakeSession>> sessions;
    bool sessionsFail = false;
    std::optional<Prompt> prompt;
    int changes = 0;

private:
    void build();
};

} // namespace kestrow::test
