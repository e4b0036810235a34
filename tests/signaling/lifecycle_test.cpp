// How the connection comes and goes: back-off, refusals, keep-alive, replaced connections,
// the accepts-sessions flag, network changes and stopping.
#include "SignalingFixture.h"

#include <QJsonArray>
#include <QNetworkInformation>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

namespace kestrow::test {
namespace {

class Lifecycle : public SignalingTest {
protected:
    // Nothing happens for `wait` less a millisecond after a failure; then the client connects again.
    void expectRetryAfter(std::chrono::milliseconds wait, const State& waitingState = State::offline())
    {
        advance(wait - 1ms);
        EXPECT_EQ(client->state(), waitingState);
        advance(1ms);
        EXPECT_EQ(client->state(), State::connecting());
    }

    // The client has noticed that its connection is gone.
    void connectionGone() { ASSERT_TRUE(eventually([&] { return !client->hasConnection(); })); }
};

TEST_F(Lifecycle, BackoffDoublesUpToFifteenSecondsAndRegistrationResetsIt)
{
    server.closesAtOnce = true;
    start();
    for (int seconds : {1, 2, 4, 8, 15, 15}) {
        SCOPED_TRACE(seconds);
        ASSERT_TRUE(reaches(State::offline()));
        expectRetryAfter(std::chrono::seconds(seconds));
    }
    server.closesAtOnce = false;
    ASSERT_TRUE(reaches(State::online()));

    server.last().socket->close();
    ASSERT_TRUE(reaches(State::offline()));
    expectRetryAfter(1s);
    ASSERT_TRUE(reaches(State::online()));
    EXPECT_EQ(server.connectionCount(), 8);
}

TEST_F(Lifecycle, AnyOtherErrorCodeIsShownAndRetriedNormally)
{
    startOnline();
    ServerConnection& connection = server.last();
    connection.send({{"t", "error"}});
    ASSERT_TRUE(reaches(State::refused("refused")));
    connection.send({{"t", "error"}, {"error", 7}});
    connection.send({{"t", "error"}, {"error", "device-limit"}});
    ASSERT_TRUE(reaches(State::refused("device-limit")));
    EXPECT_EQ(probe.count(State::refused("refused")), 1); // the repeat was no change

    // The server hangs up: the refusal stays visible, and the retry comes after the usual second.
    connection.socket->close();
    connectionGone();
    EXPECT_EQ(probe.states.back(), State::refused("device-limit"));
    expectRetryAfter(1s, State::refused("device-limit"));
    ASSERT_TRUE(reaches(State::online()));
}

TEST_F(Lifecycle, NotSignedInStopsTheRetries)
{
    startOnline();
    ServerConnection& connection = server.last();
    connection.send({{"t", "error"}, {"error", "not-signed-in"}});
    ASSERT_TRUE(reaches(State::refused("not-signed-in")));
    connection.socket->close();
    connectionGone();
    advance(10min);
    EXPECT_EQ(client->state(), State::refused("not-signed-in"));
    EXPECT_EQ(probe.count(State::connecting()), 1);
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(Lifecycle, AccessRefusalsKeepTheirStateAndRetryAfterFifteenSeconds)
{
    startOnline();
    for (const QString code : {"bad-access-key", "account-suspended"}) {
        SCOPED_TRACE(code.toStdString());
        ServerConnection& connection = server.last();
        connection.send({{"t", "error"}, {"error", code}});
        ASSERT_TRUE(reaches(State::refused(code)));
        connection.socket->close();
        connectionGone();
        expectRetryAfter(15s, State::refused(code));
        ASSERT_TRUE(reaches(State::online()));
    }
    EXPECT_EQ(probe.count(State::offline()), 0);
}

TEST_F(Lifecycle, PingsEveryTwentySecondsAndDropsOnlyAfterMoreThanFiftyWithoutPong)
{
    startOnline();
    ServerConnection& connection = server.last();
    advance(10s);
    connection.send({{"t", "pong"}});
    clientCaughtUp(connection);

    // Ticks at 20, 40 and 60 s; the last one comes exactly 50 s after the pong and still pings.
    for (int tick = 1; tick <= 3; ++tick) {
        advance(tick == 1 ? 10s : 20s);
        ASSERT_TRUE(eventually([&] { return connection.receivedOfType("ping").size() == tick; })) << tick;
        EXPECT_EQ(client->state(), State::online());
    }
    EXPECT_EQ(connection.receivedOfType("ping").front(), QJsonObject({{"t", "ping"}}));

    advance(20s); // 70 s without a pong
    EXPECT_EQ(client->state(), State::offline());
    ASSERT_TRUE(eventually([&] { return connection.ended; }));
    EXPECT_EQ(connection.receivedOfType("ping").size(), 3);

    // One drop, one step of back-off: the abandoned connection's own end is not a second failure.
    server.closesAtOnce = true;
    expectRetryAfter(1s);
    ASSERT_TRUE(reaches(State::offline()));
    expectRetryAfter(2s);
}

// A suspend stops the monotonic clock and the timers, but not the server: a connection the
// server gave up on during a long sleep is dropped at the first ping after the resume.
TEST_F(Lifecycle, TimeSpentSuspendedCountsTowardsThePongTimeOut)
{
    startOnline();
    time.clock.suspend(10min);
    EXPECT_EQ(client->state(), State::online());
    advance(20s); // the first tick after waking
    EXPECT_EQ(client->state(), State::offline());
}

// Takes TCP connections and never says a word: no TLS, no WebSocket handshake.
class SilentListener {
public:
    SilentListener()
    {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection())
                accepted_.push_back(socket);
        });
        server_.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.serverPort())); }
    int accepted() const { return static_cast<int>(accepted_.size()); }

private:
    QTcpServer server_;
    std::vector<QTcpSocket*> accepted_; // owned by server_
};

TEST_F(Lifecycle, AnUnansweredOpeningHandshakeTimesOutAndBacksOff)
{
    SilentListener silent;
    const QString logged = QStringLiteral("failed: time-out: no answer to the opening handshake");
    const int loggedBefore = logLines(logged);
    client->start(silent.url(), {});
    ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        advance(SignalingClient::openingTimeout - 1ms);
        EXPECT_EQ(client->state(), State::connecting());
        advance(1ms);
        EXPECT_EQ(client->state(), State::offline());
        expectRetryAfter(std::chrono::seconds(attempt));
        ASSERT_TRUE(eventually([&] { return silent.accepted() == attempt + 1; }));
    }
    // The same reason twice is logged once.
    EXPECT_EQ(logLines(logged), loggedBefore + 1);
}

TEST_F(Lifecycle, EachChangeOfFailureReasonIsLoggedOnce)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/ws").arg(closed.serverPort()));
    closed.close(); // nothing listens there any more
    const QString refused = QStringLiteral("failed: connection refused");
    const int refusedBefore = logLines(refused);
    client->start(url, {});
    ASSERT_TRUE(reaches(State::offline()));
    expectRetryAfter(1s);
    ASSERT_TRUE(reaches(State::offline()));
    EXPECT_EQ(logLines(refused), refusedBefore + 1);

    // Another reason is news; coming back to the first one is news again.
    server.closesAtOnce = true;
    const QString closedByServer = QStringLiteral("failed: closed by the server");
    const int closedBefore = logLines(closedByServer);
    start();
    ASSERT_TRUE(reaches(State::offline()));
    EXPECT_EQ(logLines(closedByServer), closedBefore + 1);
    client->start(url, {});
    ASSERT_TRUE(reaches(State::offline()));
    EXPECT_EQ(logLines(refused), refusedBefore + 2);
}

TEST_F(Lifecycle, RegistrationCountsAsAPong)
{
    startOnline();
    advance(40s);
    EXPECT_EQ(client->state(), State::online());
    advance(20s);
    EXPECT_EQ(client->state(), State::offline());
}

TEST_F(Lifecycle, EventsOfAReplacedConnectionChangeNothing)
{
    server.sendsHello = false;
    start();
    ASSERT_TRUE(eventually([&] { return server.connectionCount() == 1; }));
    ServerConnection& first = server.connection(0);
    clientCaughtUp(first); // the first connection is fully open

    // The network comes back while still registering: the attempt is replaced at once.
    path->set(false);
    EXPECT_EQ(server.connectionCount(), 1);
    path->set(true);
    ASSERT_TRUE(eventually([&] { return server.connectionCount() == 2 && first.ended; }));
    EXPECT_EQ(first.closeCode, QWebSocketProtocol::CloseCodeGoingAway);

    server.connection(1).sendHello("second");
    ASSERT_TRUE(reaches(State::online()));
    EXPECT_EQ(probe.states, (std::vector{State::connecting(), State::online()}));
    advance(30s);
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_EQ(client->state(), State::online());
}

TEST_F(Lifecycle, IsHostIsSentOnlyWhenItChangesWhileOnline)
{
    server.sendsHello = false;
    start();
    ASSERT_TRUE(eventually([&] { return server.connectionCount() == 1; }));
    ServerConnection& connection = server.last();
    clientCaughtUp(connection);
    client->setIsHost(true); // connecting: only the registration will carry it
    connection.sendHello("n-1");
    ASSERT_TRUE(reaches(State::online()));
    ASSERT_EQ(connection.receivedOfType("register").size(), 1);
    EXPECT_EQ(connection.receivedOfType("register").front().value("host"), QJsonValue(true));

    client->setIsHost(true);
    client->setIsHost(false);
    client->setIsHost(false);
    serverCaughtUp(connection);
    EXPECT_EQ(connection.receivedOfType("set"), (QList<QJsonObject>{{{"t", "set"}, {"host", false}}}));
    EXPECT_FALSE(client->isHost());
}

TEST_F(Lifecycle, NetworkReturnWhileOnlineKeepsTheConnection)
{
    startOnline();
    ServerConnection& connection = server.last();
    path->set(false);
    path->set(true);
    clientCaughtUp(connection);
    EXPECT_EQ(probe.states, (std::vector{State::connecting(), State::online()}));
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_FALSE(connection.ended);
}

TEST_F(Lifecycle, NetworkReturnWhileWaitingToRetryReconnectsAtOnceWithTheBackoffReset)
{
    server.closesAtOnce = true;
    start();
    for (int seconds : {1, 2, 4, 8}) {
        ASSERT_TRUE(reaches(State::offline()));
        advance(std::chrono::seconds(seconds));
    }
    ASSERT_TRUE(reaches(State::offline())); // the next try is 15 s away
    path->set(true);                        // no loss before: nothing to come back from
    advance(5s);
    EXPECT_EQ(client->state(), State::offline());

    path->set(false);
    EXPECT_EQ(client->state(), State::offline());
    path->set(true);
    EXPECT_EQ(client->state(), State::connecting());
    ASSERT_TRUE(reaches(State::offline()));
    expectRetryAfter(1s);
}

TEST_F(Lifecycle, StopClosesWithGoingAwayAndStaysStopped)
{
    startOnline();
    ServerConnection& connection = server.last();
    connection.send({{"t", "error"}, {"error", "device-limit"}});
    ASSERT_TRUE(reaches(State::refused("device-limit")));

    client->stop();
    EXPECT_EQ(probe.states.back(), State::offline());
    client->stop();
    EXPECT_EQ(probe.count(State::offline()), 1);
    ASSERT_TRUE(eventually([&] { return connection.ended; }));
    EXPECT_EQ(connection.closeCode, QWebSocketProtocol::CloseCodeGoingAway);
    advance(1min);
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(client->state(), State::offline());
}

TEST_F(Lifecycle, NothingFromAConnectionReachesTheOwnerAfterItStoppedTheClient)
{
    startOnline();
    ServerConnection& connection = server.last();
    client->onDevices = [&](const QList<DeviceInfo>& devices) {
        probe.deviceLists.push_back(devices);
        client->stop();
    };
    // Sent together, so most are read in one go with the first.
    for (int i = 0; i < 50; ++i)
        connection.send({{"t", "devices"}, {"devices", QJsonArray{}}});
    ASSERT_TRUE(eventually([&] { return connection.ended; }));
    EXPECT_EQ(probe.deviceLists.size(), 1u);
    EXPECT_EQ(client->state(), State::offline());
}

// The system's own path monitor is the one a client uses unless told otherwise, it reports this
// machine's network as usable, and that report leaves a connection alone.
TEST(SystemPath, ClientWithTheSystemMonitorStaysOnline)
{
    ScopedManualClock time;
    ScriptedServer server;
    SignalingClient client(DeviceIdentity::generate(), "System");
    // Run alone, as ctest runs each test, only the client can have loaded this.
    QNetworkInformation* info = QNetworkInformation::instance();
    ASSERT_NE(info, nullptr) << "the client did not ask the system about the network";
    ASSERT_TRUE(info->supports(QNetworkInformation::Feature::Reachability)) << qPrintable(info->backendName());
    client.start(server.url(), {});
    ASSERT_TRUE(eventually([&] { return client.state() == State::online(); }));

    // A second monitor's first report is queued after the client's own.
    SystemNetworkPathMonitor second;
    std::optional<bool> reported;
    second.onPathChange = [&](bool usable) { reported = usable; };
    ASSERT_TRUE(eventually([&] { return reported.has_value(); }));
    EXPECT_TRUE(*reported) << qPrintable(info->backendName());
    EXPECT_EQ(client.state(), State::online());
    EXPECT_EQ(server.connectionCount(), 1);
}

} // namespace
} // namespace kestrow::test
