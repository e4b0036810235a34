#pragma once
#include "RelayServer.h"
#include "TempHome.h"
#include "Waiting.h"
#include "account/AppCore.h"
#include "core/Clock.h"
#include "core/DeviceIdentity.h"
#include "signaling/SignalingClient.h"
#include "viewer/ViewerModel.h"
#include "viewer/ViewerSession.h"

#include <QJsonObject>
#include <QList>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace kestrow::test {

// The host side of the set-up messages, scripted by the test: a device of its own on the relay,
// through the project's signaling client, that records what the viewer sends and answers as told.
struct ScriptedHost {
    DeviceIdentity identity = DeviceIdentity::generate();
    SignalingClient signaling{identity, QStringLiteral("Studio Desk")};
    QList<QJsonObject> inbox;
    qsizetype read = 0;
    QString viewerId;

    DeviceInfo device() const { return DeviceInfo{identity.id(), QStringLiteral("Studio Desk"), identity.pub()}; }
};

// A viewer model on a real core in a private home, with a manual clock, the relay and the
// scripted host both online.
class ViewerFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Connects the viewer's core to the relay and waits until it is online.
    void goOnline();
    ViewerSession& open();
    ViewerSession& session() { return *model->sessions().at(host->identity.id()); }

    // The next message of type `t` the host got from the viewer (an empty object after a timeout).
    QJsonObject next(const QString& t);
    // Whether anything of type `t` arrived since the last `next`, after the traffic settled.
    bool got(const QString& t);
    // Sends `body` to the viewer with the session's current sid unless it carries one.
    void reply(QJsonObject body);
    // Answers the last "connect" with a challenge; `salt` offers unattended access.
    QJsonObject challenge(std::optional<QByteArray> salt = std::nullopt);
    // Waits until the session's phase is `phase`.
    bool reaches(ViewerSession::Phase phase);
    // Moves the manual clock on in small steps, letting socket traffic (and pings) flow between.
    void advance(std::chrono::milliseconds by);
    void settle();

    std::optional<TempHome> home;
    std::optional<ScopedEnv> profile;
    std::optional<ScopedManualClock> time;
    std::unique_ptr<RelayServer> relay;
    std::unique_ptr<AppCore> core;
    std::unique_ptr<ViewerModel> model;
    std::unique_ptr<ScriptedHost> host;
    QByteArray nonce;
};

} // namespace kestrow::test
