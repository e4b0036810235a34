// The kestrow-server program itself: administration commands, TLS on the one port (also with
// records that arrive in pieces), and TURN credentials that a real coturn accepts.
#include "ServerFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <sys/resource.h>

namespace kestrow::server::test {
namespace {

struct CommandResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the built program as child processes: run() for one command at a time, serve() for the
// server that stays up. They share the configuration at `configPath` and the database it names, so
// init-config has to come before the other commands unless a test writes the file itself.
class ServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Puts the program's XDG state folder inside the test's own, so that nothing is read from
        // or left in the user's home.
        environment.insert(QStringLiteral("XDG_STATE_HOME"), dir.path());
        configPath = dir.filePath(QStringLiteral("server.json"));
    }

    void TearDown() override
    {
        // Gives the server 5 s to end by itself. One that is still running is killed when
        // `serving` is destroyed, which comes before the removal of `dir` because `dir` is
        // declared first.
        if (serving.state() != QProcess::NotRunning) {
            serving.terminate();
            serving.waitForFinished(5000);
        }
    }

    // Blocks without running the event loop, for up to 30 s. What reaches the test's own sockets
    // meanwhile is handled only afterwards.
    CommandResult run(const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        // Relative names in the arguments, such as "office", end up in the test's folder.
        process.setWorkingDirectory(dir.path());
        process.start(QStringLiteral(KESTROW_SERVER_BINARY), QStringList{"--config", configPath} + arguments);
        process.waitForFinished(30'000);
        // A fresh configuration names the test's PostgreSQL schema, when there is one.
        if (arguments.value(0) == QLatin1String("init-config") && process.exitCode() == 0 && schema.active())
            editConfig([this](QJsonObject& c) { c["postgres"] = schema.conninfo(); });
        return CommandResult{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                   QString::fromUtf8(process.readAllStandardError())};
    }

    // Starts "serve" and returns the port it listens on (0 when it did not come up).
    quint16 serve()
    {
        serving.setProcessEnvironment(environment);
        serving.start(QStringLiteral(KESTROW_SERVER_BINARY), QStringList{"--config", configPath, "serve"});
        // With listenPort 0 the system picks the port, and this line of the log is where the test
        // learns it.
        const QRegularExpression listening(QStringLiteral("listening on \\S+ port (\\d+)"));
        QString log;
        QRegularExpressionMatch match;
        const bool started = QTest::qWaitFor(
            [&] {
                // The line can arrive in parts, so each round searches all the text so far.
                // Reading also uses it up: a later read of standard error starts after this point.
                log += QString::fromUtf8(serving.readAllStandardError());
                match = listening.match(log);
                // A server that ended is not waited for any longer. That also counts as `started`,
                // so the match is checked separately below.
                return match.hasMatch() || serving.state() == QProcess::NotRunning;
            },
            10'000);
        EXPECT_TRUE(started && match.hasMatch()) << log.toStdString();
        return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }

    // A certificate for 127.0.0.1 in cert.pem and key.pem, trusted by the test's clients only.
    void makeCertificate()
    {
        QProcess openssl;
        openssl.setWorkingDirectory(dir.path());
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1"});
        ASSERT_TRUE(openssl.waitForFinished(30'000));
        ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    }

    QSslConfiguration trusting() const
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Replaces the system's authorities with the test's certificate, so the check of the
        // server stays on. makeCertificate() has to run first, as the file is read here.
        tls.setCaCertificates(QSslCertificate::fromPath(dir.filePath("cert.pem")));
        return tls;
    }

    // Serves with TLS, an account "Acme" and an access key for it in `key`; returns the port.
    quint16 serveTls(QString& key)
    {
        makeCertificate();
        if (run({"init-config", configPath}).exitCode != 0 || run({"create-account", "Acme"}).exitCode != 0)
            return 0;
        // Only possible once init-config has written the file, and needed before serve(), which
        // starts the server with it.
        editConfig([](QJsonObject& c) {
            c["listenPort"] = 0;
            c["tlsCertificate"] = "cert.pem";
            c["tlsPrivateKey"] = "key.pem";
        });
        // An empty key becomes port 0, so callers need to check only the port.
        key = accessKey("Acme");
        return key.isEmpty() ? 0 : serve();
    }

    // The access key of a new setup file for `account`.
    QString accessKey(const QString& account)
    {
        // The program adds ".kestrow" to the name. It does not overwrite a setup file, so a second
        // call within one test would fail and return an empty key.
        if (run({"create-access-key", account, "office"}).exitCode != 0)
            return {};
        QFile setupFile(dir.filePath("office.kestrow"));
        if (!setupFile.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(setupFile.readAll()).object().value("accessKey").toString();
    }

    void editConfig(const std::function<void(QJsonObject&)>& edit)
    {
        QFile file(configPath);
        // ReadWrite keeps the old content so that it can be read first; WriteOnly would empty the
        // file.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
        edit(config);
        // Cuts off the old text, which may be longer than the new, and moves the position back to
        // the start. Rewriting the same file keeps the permissions it was created with.
        file.resize(0);
        file.write(QJsonDocument(config).toJson());
    }

    QTemporaryDir dir;
    TestSchema schema;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString configPath;
    QProcess serving;
};

TEST_F(ServerProcessTest, AdministrationAndTlsOnOnePort)
{
    makeCertificate();

    CommandResult r = run({"init-config", configPath});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Qt reports the owner's rights a second time as those of the current user, so mode 0600 shows
    // up as these four flags.
    EXPECT_EQ(QFileInfo(configPath).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    EXPECT_NE(run({"init-config", configPath}).exitCode, 0) << "overwrote the configuration";
    editConfig([](QJsonObject& c) {
        c["listenPort"] = 0;
        c["tlsCertificate"] = "cert.pem";
        c["tlsPrivateKey"] = "key.pem";
        // Not the address the server listens on, so the check of the setup file below shows that
        // "server" comes from this setting.
        c["publicUrl"] = "wss://kestrow.example.org/ws";
    });

    ASSERT_EQ(run({"create-account", "Acme"}).exitCode, 0);
    r = run({"create-account", "Acme"});
    // 1 stands for a command that was refused; a configuration that is refused gives 2, as a later
    // test checks.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("exists already")) << r.err.toStdString();

    r = run({"add-user", "Acme", "ann@example.org"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Without a match the capture is empty, and the check of its length fails.
    const QString temporary = QRegularExpression("Temporary password: (\\S+)").match(r.out).captured(1);
    EXPECT_GE(temporary.size(), 10);

    // The setup file: "server" from the configuration, a key of at least 16 characters, owner only.
    r = run({"create-access-key", "Acme", "office"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString setupPath = dir.filePath("office.kestrow");
    QFile setupFile(setupPath);
    ASSERT_TRUE(setupFile.open(QIODevice::ReadOnly));
    const QJsonObject setup = QJsonDocument::fromJson(setupFile.readAll()).object();
    EXPECT_EQ(setup.value("server").toString(), "wss://kestrow.example.org/ws");
    const QString key = setup.value("accessKey").toString();
    EXPECT_GE(key.size(), 16);
    EXPECT_EQ(setupFile.permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // "office.kestrow" and "office" lead to the same file, so this has to be refused as well.
    EXPECT_EQ(run({"create-access-key", "Acme", "office.kestrow"}).exitCode, 1) << "overwrote a setup file";

    const quint16 port = serve();
    ASSERT_NE(port, 0);

    const QSslConfiguration tls = trusting();
    const QUrl ws(QStringLiteral("wss://127.0.0.1:%1/ws").arg(port));

    TestDevice device(QStringLiteral("Front desk"));
    device.socket().setSslConfiguration(tls);
    const QJsonObject registered = device.join(ws, key);
    ASSERT_EQ(registered.value("t").toString(), "registered");
    EXPECT_EQ(registered.value("account").toString(), "Acme");
    device.drainUntilPong();

    // Over TLS, a message of many records arrives whole, and many small ones in order.
    TestDevice viewer(QStringLiteral("Viewer"), false);
    viewer.socket().setSslConfiguration(tls);
    ASSERT_EQ(viewer.join(ws, key).value("t").toString(), "registered");
    viewer.drainUntilPong();
    // A TLS record holds at most 16384 bytes, so 400000 characters need at least 25 of them.
    const QString large(400'000, QLatin1Char('x'));
    device.sendJson({{"t", "to"}, {"to", viewer.id()}, {"data", QJsonObject{{"large", large}}}});
    for (int seq = 0; seq < 100; ++seq)
        viewer.sendJson({{"t", "to"}, {"to", device.id()}, {"data", QJsonObject{{"seq", seq}}}});
    EXPECT_EQ(viewer.expect("from").value("data").toObject().value("large").toString(), large);
    // The default of -1 matters: with 0, a message without "seq" would pass as the first one.
    for (int seq = 0; seq < 100; ++seq)
        ASSERT_EQ(device.expect("from").value("data").toObject().value("seq").toInt(-1), seq);
    device.drainUntilPong();

    // The account API on the same port, over https.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1/api/enroll").arg(port)));
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("X-Kestrow", "1");
    const DeviceIdentity laptop = DeviceIdentity::generate();
    // The server is a process of its own and runs on real time, not on the manual clock of
    // ServerFixture.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The temporary password is right, but no new one comes with it. So the answer is 403 with
    // "must-change", not a refusal of the password.
    std::unique_ptr<QNetworkReply> reply(manager.post(
        request, QJsonDocument(enrollBody(laptop, "ann@example.org", temporary, now)).toJson(QJsonDocument::Compact)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 20'000));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 403);
    EXPECT_EQ(QJsonDocument::fromJson(reply->readAll()).object().value("code").toString(), "must-change");

    // This runs as a separate process, yet has to show that the device is connected to the running
    // server.
    r = run({"list-devices"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.contains(device.id()) && r.out.contains("\"Front desk\"") && r.out.contains("online"))
        << r.out.toStdString();

    // Suspending refuses the device at once; after resuming, it comes back.
    ASSERT_EQ(run({"suspend", "Acme"}).exitCode, 0);
    EXPECT_EQ(device.expect("error").value("error").toString(), "account-suspended");
    EXPECT_TRUE(device.waitClosed());
    // The refusal is the first answer to the join, so the same call that returns "registered" for
    // a good join returns the error here.
    EXPECT_EQ(device.join(ws, key).value("error").toString(), "account-suspended");
    ASSERT_EQ(run({"resume", "Acme"}).exitCode, 0);
    ASSERT_EQ(device.join(ws, key).value("t").toString(), "registered");
    device.drainUntilPong();

    ASSERT_EQ(run({"sign-out", device.id()}).exitCode, 0);
    EXPECT_EQ(device.expect("error").value("error").toString(), "not-signed-in");
    // An id that belongs to no device is an error, not a sign-out that quietly does nothing.
    EXPECT_EQ(run({"sign-out", "0000000000000000"}).exitCode, 1);

    r = run({"list-accounts"});
    // The two are "Front desk" and "Viewer": the sign-out does not take the first off the count,
    // and the laptop was never enrolled.
    EXPECT_TRUE(r.out.contains("Acme  users: 1  devices: 2")) << r.out.toStdString();
}

// Passes one connection on to `port`, and what the client sends a few bytes at a time: every TLS
// record, from the handshake on, reaches the server in many pieces, its header split too.
class TricklingProxy {
public:
    // At one piece per tick of 1 ms, a message of 1500 characters takes at least 116 pieces, so
    // well over 0.1 s.
    static constexpr int pieceBytes = 13;

    explicit TricklingProxy(quint16 port) : port_(port)
    {
        listener_.listen(QHostAddress::LocalHost);
        // Made for a single connection: there is one `server_` and one `client_`, and a second
        // client would take the place of the first.
        QObject::connect(&listener_, &QTcpServer::newConnection, [this] {
            client_ = listener_.nextPendingConnection();
            server_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            server_.connectToHost(QHostAddress::LocalHost, port_);
            // Nothing is sent on from here. The bytes wait in `pending_` for the timer, also those
            // that arrive before the server's side is connected.
            QObject::connect(client_, &QTcpSocket::readyRead, [this] { pending_ += client_->readAll(); });
            // The way back is passed on as it comes; only what the client sends is cut up.
            QObject::connect(&server_, &QTcpSocket::readyRead, [this] { client_->write(server_.readAll()); });
            // Passes the server's close on, so the client notices it as it would on a direct
            // connection.
            QObject::connect(&server_, &QTcpSocket::disconnected, client_, &QTcpSocket::disconnectFromHost);
        });
        tick_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            // Until the server's side is connected the bytes stay in `pending_`, in order, so the
            // start of the handshake is not lost.
            if (pending_.isEmpty() || server_.state() != QAbstractSocket::ConnectedState)
                return;
            server_.write(pending_.left(pieceBytes));
            // Hands the piece to the system now; otherwise Qt could gather several in its buffer
            // and write them as one.
            server_.flush();
            // Fewer than 13 bytes left are taken as they are: 40 bytes go out as 13, 13, 13 and 1.
            pending_.remove(0, pieceBytes);
        });
        tick_.start(1);
    }

    quint16 port() const { return listener_.serverPort(); }

private:
    quint16 port_;
    QTcpServer listener_;
    QTcpSocket* client_ = nullptr; // owned by the listener
    QTcpSocket server_;
    QByteArray pending_;
    QTimer tick_;
};

TEST_F(ServerProcessTest, TlsRecordsThatArriveInPiecesAreReadWhole)
{
    QString key;
    const quint16 port = serveTls(key);
    ASSERT_NE(port, 0);

    // Only `slow` connects through the proxy. The viewer goes straight to the server, so a failure
    // points to the reading of the cut-up records.
    TricklingProxy proxy(port);
    TestDevice slow(QStringLiteral("Slow"));
    // The proxy does not take part in TLS. The certificate names the address without a port, so it
    // holds for the proxy's port too.
    slow.socket().setSslConfiguration(trusting());
    ASSERT_EQ(slow.join(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(proxy.port())), key).value("t").toString(),
              "registered");
    TestDevice viewer(QStringLiteral("Viewer"), false);
    viewer.socket().setSslConfiguration(trusting());
    ASSERT_EQ(viewer.join(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(port)), key).value("t").toString(),
              "registered");
    viewer.drainUntilPong();
    slow.drainUntilPong();

    // Messages shorter and longer than what the server reads at once, sent back to back.
    const QString longer(1500, QLatin1Char('x'));
    // Sent without waiting in between, so the end of one message and the start of the next can
    // reach the server in the same piece.
    slow.sendJson({{"t", "to"}, {"to", viewer.id()}, {"data", QJsonObject{{"text", "short"}}}});
    slow.sendJson({{"t", "to"}, {"to", viewer.id()}, {"data", QJsonObject{{"text", longer}}}});
    EXPECT_EQ(viewer.expect("from").value("data").toObject().value("text").toString(), "short");
    EXPECT_EQ(viewer.expect("from").value("data").toObject().value("text").toString(), longer);
    viewer.sendJson({{"t", "to"}, {"to", slow.id()}, {"data", QJsonObject{{"text", "back"}}}});
    EXPECT_EQ(slow.expect("from").value("data").toObject().value("text").toString(), "back");
}

// A device whose last message and the end of its connection (without TLS's or WebSocket's
// goodbye, as when it is killed) come in together: the message is relayed and it is offline at once.
TEST_F(ServerProcessTest, ADeviceThatDropsItsConnectionRightAfterAMessageIsOfflineAtOnce)
{
    QString key;
    const quint16 port = serveTls(key);
    ASSERT_NE(port, 0);
    const QUrl ws(QStringLiteral("wss://127.0.0.1:%1/ws").arg(port));
    TestDevice viewer(QStringLiteral("Viewer"), false);
    viewer.socket().setSslConfiguration(trusting());
    ASSERT_EQ(viewer.join(ws, key).value("t").toString(), "registered");
    // The list is empty although the viewer itself is connected. Reading it here matters, as the
    // rounds below count on each further list being the next one.
    EXPECT_EQ(deviceIds(viewer.expect("devices")), QStringList());

    // Whether the message and the end of the connection really come in together depends on timing,
    // so it is tried five times.
    for (int round = 0; round < 5; ++round) {
        TestDevice host(QStringLiteral("Host %1").arg(round));
        host.socket().setSslConfiguration(trusting());
        ASSERT_EQ(host.join(ws, key).value("t").toString(), "registered");
        host.drainUntilPong();
        // Exactly this host: one left over from the round before would show up here.
        EXPECT_EQ(deviceIds(viewer.expect("devices")), QStringList{host.id()});

        host.sendJson({{"t", "to"}, {"to", viewer.id()}, {"data", QJsonObject{{"round", round}}}});
        // abort() throws away what is still in the socket's buffer, so the message has to be
        // handed to the system first.
        host.socket().flush();
        host.socket().abort();
        // The message has to be relayed although its sender is already gone, and the viewer then
        // gets the list without the host. The default of -1 keeps a missing "round" from passing
        // as round 0.
        EXPECT_EQ(viewer.expect("from").value("data").toObject().value("round").toInt(-1), round);
        EXPECT_EQ(deviceIds(viewer.expect("devices")), QStringList()) << "round " << round;
    }
}

TEST_F(ServerProcessTest, RefusesAConfigurationWithoutSecretsOrTlsOffLoopback)
{
    // Writes the whole file anew instead of editing it, so a case has just the settings it names.
    // Exit code 2 alone would not tell the refusals apart, so the text of the error is checked
    // too.
    auto refused = [&](const QJsonObject& config, const char* expected) {
        QFile file(configPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(config).toJson());
        // Closed before the command runs, since the other process would not see what is still in
        // the buffer.
        file.close();
        const CommandResult r = run({"list-accounts"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.contains(expected)) << r.err.toStdString();
    };
    const QString secret(64, 'a');
    refused(QJsonObject{{"database", "k.db"}}, "accessKeySecret");
    // Now has the secret that the first case lacked, and fails for the open address without TLS.
    // The third case drops the address again and fails for TURN without its secret.
    refused(QJsonObject{{"database", "k.db"}, {"accessKeySecret", secret}, {"listenAddress", "0.0.0.0"}},
            "loopback");
    refused(QJsonObject{{"database", "k.db"}, {"accessKeySecret", secret},
                        {"ice", QJsonObject{{"turnUrls", QJsonArray{"turn:127.0.0.1"}}}}},
            "turnSecret");
}

// The CPU time a process has used so far, in clock ticks.
long cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The process may have ended, in which case its entry under /proc is gone.
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // After the command name in parentheses: state is field 3, utime and stime fields 14 and 15.
    const QByteArray text = stat.readAll();
    // The name may itself contain spaces or parentheses, so the count starts after the last ')'.
    // Skipping ") " puts field 3 at index 0, which makes fields 14 and 15 the indexes 11 and 12.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLong() + fields[12].toLong() : -1;
}

// Whether a WebSocket to `url` is closed before it opens.
bool refusedAtOnce(const QUrl& url)
{
    QWebSocket socket;
    bool connected = false;
    bool ended = false;
    QObject::connect(&socket, &QWebSocket::connected, [&] { connected = true; });
    QObject::connect(&socket, &QWebSocket::disconnected, [&] { ended = true; });
    socket.open(url);
    (void)QTest::qWaitFor([&] { return connected || ended; }, 10'000);
    // A connection that neither opens nor closes within 10 s counts as not refused, so a join left
    // hanging fails the test.
    return ended && !connected;
}

TEST_F(ServerProcessTest, AtTheDescriptorLimitJoinsAreRefusedWithoutSpinning)
{
    ASSERT_EQ(run({"init-config", configPath}).exitCode, 0);
    editConfig([](QJsonObject& c) { c["listenPort"] = 0; });
    ASSERT_EQ(run({"create-account", "Acme"}).exitCode, 0);
    ASSERT_EQ(run({"create-access-key", "Acme", "office"}).exitCode, 0);
    QFile setupFile(dir.filePath("office.kestrow"));
    ASSERT_TRUE(setupFile.open(QIODevice::ReadOnly));
    const QString key = QJsonDocument::fromJson(setupFile.readAll()).object().value("accessKey").toString();

    // Runs in the child between fork and exec, so it affects only the server and not the test or
    // the commands. It has to be set before serve().
    serving.setChildProcessModifier([] {
        // The hard limit is lowered along with the soft one; otherwise the server could raise its
        // own again.
        const rlimit few{64, 64};
        setrlimit(RLIMIT_NOFILE, &few);
    });
    const quint16 port = serve();
    ASSERT_NE(port, 0);
    const QUrl ws(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port));

    // Keeps the devices connected. Dropping one would give its descriptor back to the server, and
    // the limit would not be reached.
    std::vector<std::unique_ptr<TestDevice>> devices;
    for (;;) {
        auto device = std::make_unique<TestDevice>(QStringLiteral("device %1").arg(devices.size()), false);
        // The first join that does not succeed is taken as the limit. The count is checked below,
        // so that a server refusing for another reason early on does not pass.
        if (device->join(ws, key).value("t").toString() != QLatin1String("registered"))
            break;
        devices.push_back(std::move(device));
        // Each connection takes a descriptor and the server needs some for itself, so 64
        // connections cannot fit under a limit of 64.
        ASSERT_LT(devices.size(), 64u) << "the limit was never reached";
    }
    ASSERT_GT(devices.size(), 10u);

    // Every further join is refused at once, and the server stays all but idle meanwhile.
    const long ticksBefore = cpuTicks(serving.processId());
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(refusedAtOnce(ws)) << "join " << i;
    // A second in which nothing is asked of the server: a loop that keeps waking up would use it
    // in full.
    QTest::qWait(1000);
    // CPU seconds over elapsed seconds: at 100 ticks a second, 30 ticks are 0.3 s, and over 1.5 s
    // that gives 0.2. A thread that spins comes close to 1.
    const double busy = double(cpuTicks(serving.processId()) - ticksBefore) / double(sysconf(_SC_CLK_TCK))
        / (double(elapsed.elapsed()) / 1000.0);
    EXPECT_LT(busy, 0.5) << "the server spun at the limit";
    // The refusals must not cost the devices that were already connected their place.
    for (const auto& device : devices)
        EXPECT_TRUE(device->isOpen());

    // Once some devices leave, others join again.
    devices.resize(devices.size() - 5);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // A new device for each try, since the server may take a moment to notice the closed
            // connections and may still refuse the first ones.
            TestDevice late(QStringLiteral("late"), false);
            return late.join(ws, key).value("t").toString() == QLatin1String("registered");
        },
        30'000));
    const QString log = QString::fromUtf8(serving.readAllStandardError());
    // Exactly one line, though more than 20 joins were refused: the server reports the state, not
    // each refusal. serve() has already read what was logged before the port was known.
    EXPECT_EQ(log.count(QStringLiteral("out of file descriptors")), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("accepting connections"))) << log.toStdString();
}

// A real coturn on loopback, configured with the same shared secret, accepts the credentials the
// server hands out, and refuses altered ones.
class TurnTest : public ServerFixture {};

TEST_F(TurnTest, CoturnAcceptsTheCredentials)
{
    // Binding to port 0 finds a free UDP port. The number has to be read before close(), which
    // also frees the port for coturn.
    QUdpSocket probe;
    ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
    const quint16 turnPort = probe.localPort();
    probe.close();

    const QString secret = QStringLiteral("a-shared-secret-for-coturn");
    QProcess coturn;
    // coturn's output and errors come through one channel, so the wait below and the failure
    // message see both.
    coturn.setProcessChannelMode(QProcess::MergedChannels);
    coturn.start(QStringLiteral("turnserver"),
                 {"-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                  QStringLiteral("--listening-port=%1").arg(turnPort), "--use-auth-secret",
                  "--static-auth-secret=" + secret, "--realm=kestrow.test", "--no-cli", "--no-tls", "--no-dtls",
                  "--log-file=stdout", "--simple-log", "--allow-loopback-peers",
                  "--db=" + dir.filePath("turndb"), "--pidfile=" + dir.filePath("turn.pid")});
    QString log;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            log += QString::fromUtf8(coturn.readAll());
            // Also stops when coturn has ended, for instance over a bad option. The wait then
            // succeeds, so the check after it asks whether coturn still runs.
            return log.contains("Total General servers") || coturn.state() == QProcess::NotRunning;
        },
        10'000))
        << log.toStdString();
    ASSERT_EQ(coturn.state(), QProcess::Running) << log.toStdString();

    config.ice.turnUrls = {QStringLiteral("turn:127.0.0.1:%1").arg(turnPort)};
    config.ice.turnSecret = secret.toUtf8();
    // TURN checks the expiry against the real time.
    clock.clock.shiftWall(QDateTime::currentSecsSinceEpoch() - clock.clock.wallSeconds());
    // Replaces the server from SetUp(), which was started with other TURN settings. The account is
    // made afterwards through the new Admin.
    startServer();
    createAccount(QStringLiteral("Acme"));
    TestDevice device;
    const QJsonObject registered = device.join(wsUrl(), accessKey(QStringLiteral("Acme")));
    // The list also has an entry for STUN, which needs no credentials; the one for TURN is the
    // last.
    const QJsonObject turn = registered.value("ice").toArray().last().toObject();
    const QString user = turn.value("username").toString();
    const QString credential = turn.value("credential").toString();
    ASSERT_FALSE(user.isEmpty());

    // Only the password varies between calls, so a different result can come only from it.
    auto allocate = [&](const QString& password) {
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(QStringLiteral("turnutils_uclient"),
                     {"-y", "-n", "1", "-p", QString::number(turnPort), "-u", user, "-w", password, "127.0.0.1"});
        // One allocation and one message take the client about 6 s. A client still waiting after
        // that has not been let in: a running QProcess would read as a clean exit.
        if (!client.waitForFinished(20'000)) {
            // Ends the client and waits for it, so that no earlier try is still running when the
            // next begins.
            client.kill();
            client.waitForFinished(5'000);
            return false;
        }
        // The exit code means something only after a normal exit, so a client that crashed is not
        // taken for one that was let in.
        return client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
    };
    // Its listeners open shortly after that line; until then an allocation is refused at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return allocate(credential); }, 60'000));
    QString altered = credential;
    // Always a real change, to a character that is valid in base64: an 'A' becomes 'B', anything
    // else becomes 'A'. The length stays the same.
    altered[0] = altered[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    // Comes after the right credential has worked, so a refusal here cannot be put down to coturn
    // still starting.
    EXPECT_FALSE(allocate(altered));
    coturn.terminate();
    coturn.waitForFinished(5000);
}

} // namespace
} // namespace kestrow::server::test
