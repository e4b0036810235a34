// What a misbehaving connection can do: it is refused or closed, and nobody else notices.
#include "ServerFixture.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QThread>

#include <atomic>

namespace kestrow::server::test {
namespace {

class BadInputTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        createAccount(QStringLiteral("Acme"));
        key = accessKey(QStringLiteral("Acme"));
    }

    // The devices here are viewers: no device lists go out when they come and go.
    void join(TestDevice& device)
    {
        device.host = false;
        ASSERT_EQ(device.join(wsUrl(), key).value("t").toString(), "registered");
        device.drainUntilPong();
    }

    // A ping padded to exactly `bytes` of JSON text.
    static QString pingOfSize(int bytes)
    {
        const QString head = QStringLiteral("{\"t\":\"ping\",\"pad\":\"");
        const QString tail = QStringLiteral("\"}");
        return head + QString(bytes - head.size() - tail.size(), QLatin1Char('x')) + tail;
    }

    QString key;
};

TEST_F(BadInputTest, AMessageOverTheLimitClosesOnlyThatConnection)
{
    TestDevice big, bystander;
    join(big);
    join(bystander);
    big.sendText(pingOfSize(524'288));
    big.expect("pong");
    big.sendText(pingOfSize(524'289));
    EXPECT_TRUE(big.waitClosed());
    EXPECT_EQ(big.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    EXPECT_TRUE(bystander.drainUntilPong().empty());
}

TEST_F(BadInputTest, MalformedMessagesAreIgnored)
{
    TestDevice device;
    ASSERT_TRUE(device.connectTo(wsUrl()));
    // Before and after registering.
    for (int round = 0; round < 2; ++round) {
        for (const char* text : {"{not json", "[1,2]", "\"register\"", "{\"t\":5}", "{}", ""})
            device.sendText(QString::fromLatin1(text));
        device.socket().sendBinaryMessage("\x01\x02");
        if (round == 0) {
            device.sendJson(device.registerMessage(key));
            EXPECT_EQ(device.expect("registered").value("account").toString(), "Acme");
            device.expect("devices");
        }
    }
    EXPECT_TRUE(device.drainUntilPong().empty());
}

TEST_F(BadInputTest, AFloodIsCutOff)
{
    config.limits.messagesPerSecond = 10;
    config.limits.messageBurst = 20;
    startServer(); // same database: the account and its key are still there
    TestDevice flooder, bystander;
    join(flooder);
    join(bystander);
    // register and one ping are spent; the clock stands still, so nothing is refilled.
    for (int i = 0; i < 30; ++i)
        flooder.sendJson(QJsonObject{{"t", "list"}});
    std::optional<QJsonObject> m;
    while ((m = flooder.next()) && m->value("t").toString() == "devices") {
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value("t").toString(), "error");
    EXPECT_EQ(m->value("error").toString(), "rate-limited");
    EXPECT_TRUE(flooder.waitClosed());
    EXPECT_TRUE(bystander.drainUntilPong().empty());

    // Time refills the allowance.
    clock.clock.advance(std::chrono::seconds(2));
    for (int i = 0; i < 15; ++i)
        bystander.sendJson(QJsonObject{{"t", "list"}});
    for (int i = 0; i < 15; ++i)
        bystander.expect("devices");
}

TEST_F(BadInputTest, ARelayTooLargeForTheAddresseeIsNotSent)
{
    TestDevice a, b;
    join(a);
    join(b);
    // The "from" the server would build is larger than what the addressee accepts.
    QJsonObject to = a.envelope(b.id(), QJsonObject{{"t", "x"}});
    QJsonObject data = to.value("data").toObject();
    const int overhead = int(QJsonDocument(to).toJson(QJsonDocument::Compact).size());
    data.insert("pad", QString(524'288 - overhead - 10, QLatin1Char('p')));
    to.insert("data", data);
    ASSERT_LE(QJsonDocument(to).toJson(QJsonDocument::Compact).size(), 524'288);
    a.sendJson(to);
    EXPECT_EQ(a.expect("unreachable").value("to").toString(), b.id());
    EXPECT_TRUE(b.drainUntilPong().empty());
}

// Every device of the account receives the others' names in its device lists: one device's long
// name must not push those lists past what the devices accept.
TEST_F(BadInputTest, ALongNameCannotPushDeviceListsOverTheReceiveLimit)
{
    const QString longName(300'000, QLatin1Char('n'));
    TestDevice a(longName), b(longName), viewer;
    for (TestDevice* host : {&a, &b}) {
        ASSERT_EQ(host->join(wsUrl(), key).value("t").toString(), "registered");
        host->drainUntilPong();
    }
    viewer.host = false;
    ASSERT_EQ(viewer.join(wsUrl(), key).value("t").toString(), "registered");
    const QJsonObject list = viewer.expect("devices");
    EXPECT_EQ(deviceIds(list), (QStringList{a.id(), b.id()}));
    for (const QJsonValue entry : list.value("devices").toArray()) {
        const QString name = entry.toObject().value("name").toString();
        EXPECT_FALSE(name.isEmpty());
        EXPECT_LE(name.size(), 1000);
        EXPECT_TRUE(longName.startsWith(name));
    }
    EXPECT_TRUE(viewer.drainUntilPong().empty());
}

// Each change of a device's host flag sends every device of the account a new list: a device
// that keeps toggling it is cut off instead of flooding its whole account.
TEST_F(BadInputTest, TogglingTheHostFlagTooOftenIsCutOff)
{
    config.limits.hostChangeBurst = 4;
    startServer(); // same database: the account and its key are still there
    TestDevice toggler, bystander;
    join(toggler);
    join(bystander);
    for (int i = 0; i < 20; ++i)
        toggler.sendJson(QJsonObject{{"t", "set"}, {"host", i % 2 == 0}});
    EXPECT_EQ(toggler.expect("error").value("error").toString(), "rate-limited");
    EXPECT_TRUE(toggler.waitClosed());
    // The changes within the allowance went out; it left as a viewer, which changes no list.
    const auto seen = bystander.drainUntilPong();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(deviceIds(seen.at(2)), QStringList{toggler.id()});
    EXPECT_EQ(deviceIds(seen.at(3)), QStringList());

    // Another device that changes its flag now and then is served as before.
    bystander.sendJson(QJsonObject{{"t", "set"}, {"host", true}});
    bystander.sendJson(QJsonObject{{"t", "set"}, {"host", false}});
    EXPECT_TRUE(bystander.drainUntilPong().empty());
    EXPECT_TRUE(bystander.isOpen());
}

TEST_F(BadInputTest, AnHttpRequestTooLargeToFinishIsDropped)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(apiUrl(QStringLiteral("enroll")));
    request.setRawHeader("X-Kestrow", "1");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    std::unique_ptr<QNetworkReply> reply(manager.post(request, QByteArray(8 << 20, 'a')));
    QTest::qWait(300); // the server's buffer is full; nothing more is read
    EXPECT_FALSE(reply->isFinished());
    // Keep the manual clock moving while waiting: on a loaded machine the server may only now get
    // to the connection and start its 60 s allowance.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        tick();
        return reply->isFinished();
    }, 10000));
    EXPECT_NE(reply->error(), QNetworkReply::NoError);
    // A WebSocket is not an HTTP request: it stays.
    TestDevice device;
    join(device);
    for (int second = 0; second < 65; ++second) {
        if (second % 20 == 0)
            device.drainUntilPong();
        tick();
    }
    EXPECT_TRUE(device.isOpen());
}

// The slow device lives on a thread of its own, which the test blocks: it reads nothing while
// another device sends it large messages.
TEST_F(BadInputTest, AReaderThatDoesNotKeepUpIsCutOff)
{
    config.limits.sendQueueBytes = 1 << 20;
    startServer(); // same database: the account and its key are still there
    TestDevice sender;
    join(sender);

    QThread thread;
    thread.start();
    QObject context;
    context.moveToThread(&thread);
    // The server runs on this thread: wait here without blocking it.
    std::unique_ptr<TestDevice> slow;
    std::atomic<int> joined = 0; // 1 registered, -1 failed
    const QUrl url = wsUrl();
    QMetaObject::invokeMethod(&context, [&] {
        slow = std::make_unique<TestDevice>(QStringLiteral("slow"), false);
        joined = slow->join(url, key).value("t").toString() == QLatin1String("registered") ? 1 : -1;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return joined != 0; }, 10'000));
    ASSERT_EQ(joined, 1);
    const QString slowId = slow->id();
    std::atomic<bool> release = false;
    QMetaObject::invokeMethod(&context, [&] {
        while (!release)
            QThread::msleep(5);
    });

    const QString padding(400'000, QLatin1Char('z'));
    bool cutOff = false;
    for (int i = 0; i < 300 && !cutOff; ++i) {
        sender.sendJson(sender.envelope(slowId, QJsonObject{{"t", "x"}, {"pad", padding}}));
        sender.drainUntilPong(); // the server has handled the message, however slow this machine
        cutOff = server->hub().registeredCount() == 1;
    }
    release = true;
    EXPECT_TRUE(cutOff) << "the slow reader was never cut off";
    std::atomic<int> closed = 0;
    QMetaObject::invokeMethod(&context, [&] {
        closed = slow->waitClosed() ? 1 : -1;
        slow.reset();
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed != 0; }, 10'000));
    thread.quit();
    thread.wait();
    EXPECT_EQ(closed, 1);

    // The sender goes on as before; the slow device is unreachable.
    sender.drainUntilPong();
    sender.sendJson(sender.envelope(slowId, QJsonObject{{"t", "x"}}));
    EXPECT_EQ(sender.expect("unreachable").value("to").toString(), slowId);
}

// WebSocket pings are answered by the socket itself, without a message of ours: a device that sends
// them and reads nothing must not make those answers pile up without end.
TEST_F(BadInputTest, PingFramesOfADeviceThatReadsNothingAreCutOff)
{
    config.limits.sendQueueBytes = 1 << 16;
    startServer(); // same database: the account and its key are still there

    QThread thread;
    thread.start();
    QObject context;
    context.moveToThread(&thread);
    std::unique_ptr<TestDevice> flooder;
    std::atomic<int> joined = 0; // 1 registered, -1 failed
    std::atomic<bool> release = false;
    const QUrl url = wsUrl();
    QMetaObject::invokeMethod(&context, [&] {
        flooder = std::make_unique<TestDevice>(QStringLiteral("flooder"), false);
        joined = flooder->join(url, key).value("t").toString() == QLatin1String("registered") ? 1 : -1;
        // This thread handles no events from here on: nothing the server sends is read.
        const QByteArray payload(125, 'p');
        while (!release) {
            if (flooder->socket().bytesToWrite() > (1 << 20)) {
                QThread::msleep(1);
            } else {
                flooder->socket().ping(payload);
            }
            flooder->socket().flush();
        }
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return joined != 0; }, 10'000));
    EXPECT_EQ(joined, 1);

    // Well within the 90 s after which a silent device is closed anyway.
    bool cutOff = false;
    for (int second = 0; second < 80 && !cutOff; ++second) {
        QTest::qWait(250);
        tick();
        cutOff = server->hub().registeredCount() == 0;
    }
    release = true;
    std::atomic<bool> done = false;
    QMetaObject::invokeMethod(&context, [&] {
        flooder.reset();
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10'000));
    thread.quit();
    thread.wait();
    EXPECT_TRUE(cutOff) << "the unread answers were never cut off";
}

} // namespace
} // namespace kestrow::server::test
