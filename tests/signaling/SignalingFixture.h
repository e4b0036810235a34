#pragma once
#include "ScriptedServer.h"

#include "core/Clock.h"
#include "core/DeviceIdentity.h"
#include "signaling/SignalingClient.h"

#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <vector>

namespace kestrow {

void PrintTo(const SignalingClient::State& state, std::ostream* out);
void PrintTo(const DeviceInfo& device, std::ostream* out);

namespace test {

using State = SignalingClient::State;
using namespace std::chrono_literals;

// Lets a test take the network away and bring it back.
class SimulatedPath final : public NetworkPathMonitor {
public:
    void set(bool usable) { report(usable); }
};

// Everything one client reports through its callbacks.
struct ClientProbe {
    struct Message {
        QString from;
        QByteArray pub;
        QJsonObject body;
    };
    std::vector<State> states;
    std::vector<QList<DeviceInfo>> deviceLists;
    std::vector<Message> messages;
    QStringList unreachable;

    void attach(SignalingClient& client);
    int count(const State& state) const;
};

// Waits, on real time but only as a generous ceiling, until `ready` holds.
template <typename Predicate>
[[nodiscard]] bool eventually(Predicate ready)
{
    return QTest::qWaitFor(ready, 10'000);
}

// A client on a manual clock, a simulated network path and a scripted server on loopback.
class SignalingTest : public ::testing::Test {
protected:
    SignalingTest();
    ~SignalingTest() override;

    void start(const QString& accessKey = {});
    // Starts and waits until the first connection is registered.
    void startOnline(const QString& accessKey = {});
    [[nodiscard]] bool reaches(const State& state);
    void advance(std::chrono::milliseconds by) { time.clock.advance(by); }

    // Everything the server sent on `connection` so far has been handled by the client.
    void clientCaughtUp(ServerConnection& connection);
    // Everything the client sent so far has reached the server.
    void serverCaughtUp(ServerConnection& connection);

    // How often `text` appears in this process's log so far.
    static int logLines(const QString& text);

    ScopedManualClock time;
    ScriptedServer server;
    DeviceIdentity identity = DeviceIdentity::generate();
    SimulatedPath* path = nullptr;
    std::unique_ptr<SignalingClient> client;
    ClientProbe probe;

private:
    int barriers_ = 0;
};

} // namespace test
} // namespace kestrow
