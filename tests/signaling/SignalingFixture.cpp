/*
 * Drives one signaling client against the scripted server and records what it reports. Time passes
 * for the client through the manual clock, while socket traffic needs the real event loop, which
 * the waiting helpers run. The two "caught up" helpers send a marker through the connection, so
 * that a test can then check that something did not happen.
 */
#include "SignalingFixture.h"

#include "core/Log.h"

#include <QFile>

namespace kestrow {

void PrintTo(const SignalingClient::State& state, std::ostream* out)
{
    switch (state.kind()) {
    case SignalingClient::State::Kind::refused: *out << "refused(" << state.code().toStdString() << ")"; break;
    case SignalingClient::State::Kind::offline: *out << "offline"; break;
    case SignalingClient::State::Kind::connecting: *out << "connecting"; break;
    case SignalingClient::State::Kind::online: *out << "online"; break;
    }
}

void PrintTo(const DeviceInfo& device, std::ostream* out)
{
    *out << device.id.toStdString() << " " << device.name.toStdString();
}

namespace test {

// Replaces the client's callbacks with ones that capture this probe, so the probe must outlive the
// client or the callbacks.
void ClientProbe::attach(SignalingClient& client)
{
    client.onState = [this](const State& state) { states.push_back(state); };
    client.onDevices = [this](const QList<DeviceInfo>& devices) { deviceLists.push_back(devices); };
    client.onMessage = [this](const QString& from, const QByteArray& pub, const QJsonObject& body) {
        messages.push_back({from, pub, body});
    };
    client.onUnreachable = [this](const QString& id) { unreachable.append(id); };
}

int ClientProbe::count(const State& state) const
{
    return static_cast<int>(std::count(states.begin(), states.end(), state));
}

SignalingTest::SignalingTest()
{
    auto simulated = std::make_unique<SimulatedPath>();
    // Taken before ownership moves to the client; the pointer is good only while the client lives.
    path = simulated.get();
    client = std::make_unique<SignalingClient>(identity, QStringLiteral("Studio “A” · 2"), std::move(simulated));
    probe.attach(*client);
}

// Members are destroyed in reverse order, which would end the probe before the client that calls
// into it, so the client goes first.
SignalingTest::~SignalingTest() { client.reset(); }

void SignalingTest::start(const QString& accessKey) { client->start(server.url(), accessKey); }

void SignalingTest::startOnline(const QString& accessKey)
{
    start(accessKey);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(reaches(State::online()));
}

bool SignalingTest::reaches(const State& state)
{
    return eventually([&] { return client->state() == state; });
}

// Messages on one connection arrive in order, so once the marker is reported, all sent before it
// has been handled. The counter makes each marker new ("barrier-1", "barrier-2"), as old ones stay
// in the probe.
void SignalingTest::clientCaughtUp(ServerConnection& connection)
{
    const QString marker = QStringLiteral("barrier-%1").arg(++barriers_);
    connection.send({{"t", "unreachable"}, {"to", marker}});
    ASSERT_TRUE(eventually([&] { return probe.unreachable.contains(marker); }));
}

void SignalingTest::serverCaughtUp(ServerConnection& connection)
{
    const auto lists = connection.receivedOfType("list").size();
    // Works the same way in the other direction: exactly one more "list" must arrive, behind
    // everything the client sent earlier.
    client->requestList();
    ASSERT_TRUE(eventually([&] { return connection.receivedOfType("list").size() == lists + 1; }));
}

int SignalingTest::logLines(const QString& text)
{
    // Flushed first so that lines still buffered are counted. The result counts occurrences, so
    // two on one line count twice, and a log that cannot be opened gives 0.
    klogFlush();
    QFile file(logfile::path());
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return static_cast<int>(QString::fromUtf8(file.readAll()).count(text));
}

} // namespace test
} // namespace kestrow
