/*
 * Runs a server inside the test process and lets a test act on it both as a client and as its
 * administrator. SetUp() fills `config` and calls startServer(), which builds the server, then a
 * second store on the same database, then the Admin on that store. The port is known only once the
 * server is up, so wsUrl() and apiUrl() ask it each time. Accounts, users and access keys are made
 * through the Admin, while enrolment goes over HTTP with a signed body, as from a device. A test
 * that changes `config` has to call startServer() again.
 */
#include "ServerFixture.h"

#include "server/OpenStore.h"

#include "core/KestrowCrypto.h"
#include "core/ProtocolLabels.h"

#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>

namespace kestrow::server::test {

HttpReply post(const QUrl& url, const QByteArray& body, bool kestrowHeader)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (kestrowHeader)
        request.setRawHeader("X-Kestrow", "1");
    // The manager is the reply's parent, but `reply` is declared later and so destroyed first,
    // which takes it off the manager and avoids a second delete.
    std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    // Password checks take a third of a second each; allow for a slow machine.
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 20'000))
        reply->abort();
    HttpReply result;
    // Without any HTTP answer the attribute is missing and the status is 0. A body that is not a
    // JSON object becomes an empty one.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = QJsonDocument::fromJson(reply->readAll()).object();
    return result;
}

HttpReply post(const QUrl& url, const QJsonObject& body)
{
    return post(url, QJsonDocument(body).toJson(QJsonDocument::Compact), true);
}

QJsonObject enrollBody(const DeviceIdentity& identity, const QString& email, const QString& password, qint64 ts,
                       const std::optional<QString>& newPassword)
{
    const QByteArray signedBytes = QByteArray(labels::enroll.data(), qsizetype(labels::enroll.size()))
        + email.toUtf8() + '|' + QByteArray::number(ts);
    QJsonObject body{
        {QStringLiteral("email"), email},
        {QStringLiteral("password"), password},
        {QStringLiteral("name"), QStringLiteral("Laptop")},
        {QStringLiteral("ts"), ts},
        {QStringLiteral("pub"), QString::fromLatin1(identity.pub().toBase64())},
        {QStringLiteral("sig"), QString::fromLatin1(identity.sign(signedBytes).toBase64())},
    };
    // Left out altogether, rather than sent as null, when there is no new password.
    if (newPassword)
        body.insert(QStringLiteral("newPassword"), *newPassword);
    return body;
}

QJsonObject unenrollBody(const DeviceIdentity& identity, qint64 ts)
{
    // Signs the label and the time only. The body carries no address: the public key alone says
    // which device is meant.
    const QByteArray signedBytes =
        QByteArray(labels::unenroll.data(), qsizetype(labels::unenroll.size())) + QByteArray::number(ts);
    return QJsonObject{
        {QStringLiteral("pub"), QString::fromLatin1(identity.pub().toBase64())},
        {QStringLiteral("ts"), ts},
        {QStringLiteral("sig"), QString::fromLatin1(identity.sign(signedBytes).toBase64())},
    };
}

void ServerFixture::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    config.listenAddress = QHostAddress(QHostAddress::LocalHost);
    // Port 0 lets the system pick a free one, so tests can run side by side.
    config.listenPort = 0;
    config.database = dir.filePath(QStringLiteral("kestrow.db"));
    config.postgres = schema.conninfo();
    // 32 random bytes as 64 hex digits, new for each test. It stays in `config`, so a server
    // restarted within a test gets the same secret.
    config.accessKeySecret = crypto::hex(crypto::random(32)).toUtf8();
    config.ice.stunUrls = {QStringLiteral("stun:stun.example.org:3478")};
    config.ice.turnUrls = {QStringLiteral("turn:turn.example.org:3478?transport=udp")};
    config.ice.turnSecret = "turn-shared-secret-for-tests";
    // Tests send quickly on a clock that stands still: only the limit tests lower these.
    config.limits.messagesPerSecond = 1e6;
    config.limits.messageBurst = 1e6;
    config.limits.bytesPerSecond = 1e12;
    config.limits.byteBurst = 1e12;
    startServer();
}

void ServerFixture::startServer()
{
    // The old server goes before a new one starts on the same database. The Admin goes before the
    // store it was built on.
    server.reset();
    admin.reset();
    adminStore.reset();
    QString error;
    server = KestrowServer::start(config, &error);
    // A failure here leaves `admin` null, and the helpers that use it cannot be called.
    ASSERT_TRUE(server) << error.toStdString();
    adminStore = openStore(config, &error);
    ASSERT_TRUE(adminStore) << error.toStdString();
    admin = std::make_unique<Admin>(*adminStore, config, adminStream);
}

QUrl ServerFixture::wsUrl() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server->port())); }

QUrl ServerFixture::apiUrl(const QString& call) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/api/%2").arg(server->port()).arg(call));
}

void ServerFixture::createAccount(const QString& name) { ASSERT_TRUE(admin->createAccount(name)) << admin->error().toStdString(); }

QString ServerFixture::accessKey(const QString& account)
{
    // A number per call, setup1.kestrow and then setup2.kestrow, gives each key a file of its own.
    const QString path = dir.filePath(QStringLiteral("setup%1.kestrow").arg(++setupFiles));
    // This function returns a value, so it cannot use ASSERT: it records the failure and returns
    // an empty key.
    if (!admin->createAccessKey(account, path, wsUrl().toString(), QString())) {
        ADD_FAILURE() << admin->error().toStdString();
        return {};
    }
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("accessKey")).toString();
}

QString ServerFixture::addUser(const QString& account, const QString& email)
{
    const auto password = admin->addUser(account, email);
    EXPECT_TRUE(password) << admin->error().toStdString();
    return password.value_or(QString());
}

void ServerFixture::tick()
{
    clock.clock.advance(std::chrono::milliseconds(1000));
    // The server's once-a-second work runs on its own thread: done before the clock moves on.
    server->settle();
    // Lets objects in the test's own thread handle the events queued for them before the test goes
    // on.
    QCoreApplication::processEvents();
}

void ServerFixture::enrol(const DeviceIdentity& identity, const QString& account, const QString& email)
{
    // The administrator's password is a temporary one. Sending a new password along with it gets
    // the 200 in a single request.
    const QString temporary = addUser(account, email);
    const HttpReply reply = post(apiUrl(QStringLiteral("enroll")),
                                 enrollBody(identity, email, temporary, now(), QStringLiteral("a good new password")));
    ASSERT_EQ(reply.status, 200) << QJsonDocument(reply.body).toJson().toStdString();
}

} // namespace kestrow::server::test
