// Three kestrow-server processes on loopback sharing one PostgreSQL database and one NATS server, as
// behind a load balancer: devices spread over them see one account. Runs where the tests have a
// PostgreSQL server (scripts/with-postgres.sh); NATS is started here.
#include "ServerFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <signal.h>

namespace kestrow::server::test {
namespace {

// A port of this suite's range (17000–17999) that is free now.
quint16 freePort()
{
    // bounded(1000) gives 0 to 999, so the candidates are 17000 to 17999. Binding is the test for
    // being free, and the probe is destroyed on return, which releases the port for nats-server to
    // bind. After 200 taken ports the answer is 0, which SetUp checks for.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = quint16(17000 + QRandomGenerator::global()->bounded(1000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    return 0;
}

// SetUp brings things up in the order they depend on each other: NATS, the configuration files,
// accounts and keys made by one-shot runs of the server binary, then the three servers. The tests
// join devices to a chosen server with join() and check what reaches the others with expectList()
// and expectInOrder().
class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here leaves SetUp at once and the test body does not run, but TearDown still
        // does, with no process started.
        if (!TestSchema::available())
            GTEST_SKIP() << "needs PostgreSQL: run through scripts/with-postgres.sh";
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(schema.active());

        const quint16 natsPort = freePort();
        ASSERT_NE(natsPort, 0);
        // readAll() below reads standard output only, so the log has to be merged into it
        // whichever stream nats-server writes to.
        nats.setProcessChannelMode(QProcess::MergedChannels);
        nats.start(QStringLiteral("nats-server"), {"-a", "127.0.0.1", "-p", QString::number(natsPort)});
        QString natsLog;
        // The wait also ends when the process is not running, so a missing or failing nats-server
        // is reported at once and not after 10 s. That makes the wait succeed in both cases; the
        // check after it tells them apart.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                natsLog += QString::fromUtf8(nats.readAll());
                return natsLog.contains(QLatin1String("Server is ready")) || nats.state() == QProcess::NotRunning;
            },
            10'000));
        ASSERT_TRUE(natsLog.contains(QLatin1String("Server is ready"))) << natsLog.toStdString();

        // Goes to the one-shot runs and to the servers alike, so state kept under the XDG state
        // directory lands in the temporary folder and not in the user's own.
        environment.insert(QStringLiteral("XDG_STATE_HOME"), dir.path());
        // Port 0 lets the system choose, so the three servers cannot collide; listeningPort()
        // reads the real port from the log. Database, NATS and accessKeySecret are the same for
        // all three, because a key made through the first configuration is used at each server.
        const QJsonObject shared{
            {"listenAddress", "127.0.0.1"},
            {"listenPort", 0},
            {"publicUrl", "ws://127.0.0.1:8443/ws"},
            {"postgres", schema.conninfo()},
            {"nats", QStringLiteral("nats://127.0.0.1:%1").arg(natsPort)},
            {"accessKeySecret", "0123456789abcdef0123456789abcdef0123456789abcdef"},
            {"ice", QJsonObject{{"stunUrls", QJsonArray{"stun:stun.example.org:3478"}}}},
        };
        for (int i = 0; i < 3; ++i) {
            QJsonObject config = shared;
            // The names s1 to s3 must differ and keep this form: the wait at the end of SetUp
            // looks for them in the logs.
            config["serverName"] = QStringLiteral("s%1").arg(i + 1);
            QFile file(configPath(i));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QJsonDocument(config).toJson());
        }
        // Needs the first server's configuration file, which run() passes, and comes before the
        // keys, which are made for these accounts.
        ASSERT_EQ(run({"create-account", "Acme"}), 0);
        ASSERT_EQ(run({"create-account", "Other"}), 0);
        key = newKey("Acme");
        otherKey = newKey("Other");
        // All three are started before any is waited for, so they come up side by side, and none
        // could see two others if started and awaited singly.
        for (int i = 0; i < 3; ++i) {
            servers[i].setProcessEnvironment(environment);
            servers[i].start(QStringLiteral(KESTROW_SERVER_BINARY), {"--config", configPath(i), "serve"});
        }
        // ws() builds its address from ports, so no device can join before this loop has filled
        // them.
        for (int i = 0; i < 3; ++i)
            ASSERT_NE(ports[i] = listeningPort(i), 0);
        // Each has heard of the other two (their hellos and heartbeats).
        for (int i = 0; i < 3; ++i)
            waitForLog(i, QRegularExpression(QStringLiteral("s\\d is in the cluster[\\s\\S]*s\\d is in the cluster")));
    }

    // Also runs after a skipped or failed SetUp and after a test has killed a server, hence the
    // state checks. The servers stop before NATS, so they still have it while shutting down.
    void TearDown() override
    {
        for (QProcess& p : servers) {
            if (p.state() != QProcess::NotRunning) {
                p.terminate();
                p.waitForFinished(5000);
            }
        }
        if (nats.state() != QProcess::NotRunning) {
            nats.terminate();
            nats.waitForFinished(5000);
        }
    }

    QString configPath(int i) const { return dir.filePath(QStringLiteral("s%1.json").arg(i + 1)); }
    QUrl ws(int i) const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(ports[i])); }

    // Runs one command of the server binary to its end and returns its exit code. It always uses
    // the first server's configuration, so an effect on a device at another server has to travel
    // through what the servers share.
    int run(const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(dir.path());
        process.start(QStringLiteral(KESTROW_SERVER_BINARY), QStringList{"--config", configPath(0)} + arguments);
        process.waitForFinished(30'000);
        return process.exitCode();
    }

    // The command writes a JSON file, and the key is its accessKey member. The account is part of
    // the file name, so Acme.kestrow and Other.kestrow stay apart. The check is an EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    QString newKey(const QString& account)
    {
        const QString path = dir.filePath(account + QStringLiteral(".kestrow"));
        EXPECT_EQ(run({"create-access-key", account, path}), 0);
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(file.readAll()).object().value("accessKey").toString();
    }

    // A log line ending in "port 40123" gives 40123. Without a match waitForLog() has already
    // recorded the failure with the log, and the 0 makes SetUp stop.
    quint16 listeningPort(int i)
    {
        const QRegularExpression listening(QStringLiteral("listening on \\S+ port (\\d+)"));
        QRegularExpressionMatch match;
        waitForLog(i, listening);
        match = listening.match(logs[i]);
        return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }

    // Reading takes the text out of the process's buffer, so it is gathered in logs[i]; a later
    // call can still match a line that arrived during an earlier one. A server that exits ends the
    // wait early, so the pattern is matched once more afterwards.
    void waitForLog(int i, const QRegularExpression& pattern)
    {
        const bool found = QTest::qWaitFor(
            [&] {
                logs[i] += QString::fromUtf8(servers[i].readAllStandardError());
                return pattern.match(logs[i]).hasMatch() || servers[i].state() == QProcess::NotRunning;
            },
            15'000);
        EXPECT_TRUE(found && pattern.match(logs[i]).hasMatch()) << pattern.pattern().toStdString() << " in\n"
                                                                 << logs[i].toStdString();
    }

    // A failed ASSERT leaves only this helper; the test that called it goes on.
    void join(TestDevice& device, int server, const QString& withKey)
    {
        const QJsonObject answer = device.join(ws(server), withKey);
        ASSERT_EQ(answer.value("t").toString(), "registered") << QJsonDocument(answer).toJson().toStdString();
    }

    // Asks for the list until it is `ids` (announcements between servers take a moment).
    void expectList(TestDevice& device, const QStringList& ids)
    {
        QStringList seen;
        const bool matched = QTest::qWaitFor(
            [&] {
                device.sendJson({{"t", "list"}});
                std::optional<QJsonObject> m;
                // Other messages, such as relays, are dropped until a list arrives, so relays must
                // be read before expectList() is called.
                while ((m = device.next()) && m->value("t").toString() != QLatin1String("devices")) {
                }
                seen = m ? deviceIds(*m) : QStringList();
                // Both sides are sorted, so the order does not matter, but a device listed twice
                // still fails: a, a, b is not a, b.
                std::sort(seen.begin(), seen.end());
                QStringList wanted = ids;
                std::sort(wanted.begin(), wanted.end());
                return seen == wanted;
            },
            10'000);
        EXPECT_TRUE(matched) << seen.join(',').toStdString() << " instead of " << ids.join(',').toStdString();
        device.drainUntilPong(); // the answers to the earlier asks
    }

    void relay(TestDevice& from, const QString& to, int seq)
    {
        from.sendJson({{"t", "to"}, {"to", to}, {"data", QJsonObject{{"seq", seq}}}});
    }

    // The "from" messages `device` receives next carry 0..count-1, in order, from `sender`.
    void expectInOrder(TestDevice& device, const QString& sender, int count)
    {
        // Lists arriving in between are skipped. A lost, repeated or overtaken message shows as a
        // wrong number: after 0, receiving 2 fails the check for 1.
        for (int seq = 0; seq < count; ++seq) {
            std::optional<QJsonObject> m;
            while ((m = device.next()) && m->value("t").toString() != QLatin1String("from")) {
            }
            ASSERT_TRUE(m) << "message " << seq << " never came";
            EXPECT_EQ(m->value("from").toString(), sender);
            EXPECT_EQ(m->value("data").toObject().value("seq").toInt(), seq);
        }
    }

    // Members are destroyed in reverse order, so the process objects, which kill what still runs,
    // go before the schema and the folder that the processes use.
    QTemporaryDir dir;
    TestSchema schema;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QProcess nats;
    QProcess servers[3];
    QString logs[3];
    quint16 ports[3] = {};
    QString key, otherKey;
};

TEST_F(ClusterTest, ListsRelaysReplacementAndSignOutAcrossServers)
{
    // The false makes viewer a device that accepts no sessions, so it gets lists but appears in
    // none.
    TestDevice a(QStringLiteral("a")), b(QStringLiteral("b")), viewer(QStringLiteral("viewer"), false);
    TestDevice other(QStringLiteral("other"));
    join(a, 0, key);
    join(b, 1, key);
    join(viewer, 2, key);
    join(other, 0, otherKey);

    // One account over three servers: each sees the hosts of the others, and only its own account's.
    expectList(viewer, {a.id(), b.id()});
    // A device's own entry is left out of its list.
    expectList(a, {b.id()});
    expectList(other, {});

    // Relays between servers arrive, in order.
    for (int seq = 0; seq < 50; ++seq)
        relay(viewer, a.id(), seq);
    // All 50 were sent before the first is read, so they are under way between the servers
    // together.
    expectInOrder(a, viewer.id(), 50);
    for (int seq = 0; seq < 5; ++seq)
        relay(a, b.id(), seq);
    expectInOrder(b, a.id(), 5);

    // Another account's device, or one nowhere, is unreachable.
    relay(viewer, other.id(), 0);
    // The answer is the same for another account's device as for an id that does not exist.
    EXPECT_EQ(viewer.expect("unreachable").value("to").toString(), other.id());
    const QString nowhere = DeviceIdentity::generate().id();
    relay(viewer, nowhere, 0);
    EXPECT_EQ(viewer.expect("unreachable").value("to").toString(), nowhere);

    // The device connects again on another server: that connection replaces the first.
    TestDevice a2(a.identity(), QStringLiteral("a"));
    // a2 has a's identity and therefore its id, while a is still connected to the first server.
    join(a2, 1, key);
    EXPECT_TRUE(a.waitClosed());
    expectList(viewer, {a.id(), b.id()});
    relay(viewer, a.id(), 0);
    expectInOrder(a2, viewer.id(), 1);

    // An administrator's sign-out reaches the server that holds the device.
    b.drainUntilPong(); // the lists that followed a's move
    ASSERT_EQ(run({"sign-out", b.id()}), 0);
    EXPECT_EQ(b.expect("error").value("error").toString(), "not-signed-in");
    EXPECT_TRUE(b.waitClosed());
    expectList(viewer, {a.id()});
    EXPECT_TRUE(other.isOpen());
}

TEST_F(ClusterTest, AKilledServerLosesOnlyItsOwnDevices)
{
    TestDevice lost(QStringLiteral("lost")), stays(QStringLiteral("stays")), viewer(QStringLiteral("viewer"), false);
    join(lost, 0, key);
    join(stays, 1, key);
    join(viewer, 2, key);
    expectList(viewer, {lost.id(), stays.id()});

    ::kill(pid_t(servers[0].processId()), SIGKILL);
    // Collects the killed process, so that TearDown finds it not running.
    ASSERT_TRUE(servers[0].waitForFinished(5000));
    EXPECT_TRUE(lost.waitClosed());
    // The others notice the silence and drop its devices from the lists.
    expectList(viewer, {stays.id()});

    // The device reconnects elsewhere (as behind a load balancer) and is back for everyone.
    TestDevice back(lost.identity(), QStringLiteral("lost"));
    join(back, 2, key);
    expectList(viewer, {lost.id(), stays.id()});
    for (int seq = 0; seq < 5; ++seq)
        relay(stays, back.id(), seq);
    expectInOrder(back, stays.id(), 5);
    relay(back, viewer.id(), 0);
    expectInOrder(viewer, back.id(), 1);
    EXPECT_TRUE(stays.isOpen());
    EXPECT_TRUE(viewer.isOpen());
}

} // namespace
} // namespace kestrow::server::test
