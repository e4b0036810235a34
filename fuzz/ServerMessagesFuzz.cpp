// What reaches the signaling server from the network, after the WebSocket and HTTP framing: text
// messages of two registered devices of one account (relays "to", the host flag "set", "ping",
// "ice", "list", anything else), of a connection that has not registered ("register" and
// whatever comes before it), and the account API's request bodies. One input is a script, a line
// a step; its first byte says what the line is:
//   a… / b…  a text message from device A / B         u…  from a new, unregistered connection
//   A / B    device A / B connects again (the old connection is replaced)
//   e… / x…  an "enroll" / "unenroll" request body    t   40 seconds pass
//   E… / X…  the same, given device A's key and signature over its "email" and "ts"
// Everything runs on the server's network loop, driven from here, as in the server.
#include "FuzzSupport.h"
#include "core/Clock.h"
#include "core/DeviceIdentity.h"
#include "core/ProtocolLabels.h"
#include "server/AccountApi.h"
#include "server/Admission.h"
#include "server/NetworkLoop.h"
#include "server/OpenStore.h"
#include "server/SignalingHub.h"

#include <QJsonDocument>
#include <QTemporaryDir>

#include <boost/asio/post.hpp>

#include <chrono>
#include <memory>
#include <thread>

namespace {
using namespace kestrow;
using namespace kestrow::server;

// A connection as the hub sees it; the first message it is sent is "hello" with the nonce.
class ScriptLink final : public WebSocketLink {
public:
    explicit ScriptLink(NetworkLoop& loop) : loop_(loop) {}
    void sendText(QByteArray utf8) override
    {
        if (nonce.isEmpty())
            nonce = QJsonDocument::fromJson(utf8).object().value(QStringLiteral("nonce")).toString();
    }
    void close(std::uint16_t, std::string_view) override { gone(); }
    void abort() override { gone(); }
    std::size_t queuedBytes() const override { return 0; }
    QString peer() const override { return QStringLiteral("192.0.2.1:4000"); }

    QString nonce;

private:
    // As the real link does: the end is reported later, on the loop, and once.
    void gone()
    {
        if (std::exchange(closed_, true))
            return;
        boost::asio::post(loop_.context(), [this, keep = std::weak_ptr<int>(alive_)] {
            if (!keep.expired() && onClosed)
                onClosed();
        });
    }
    NetworkLoop& loop_;
    bool closed_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>();
};

struct Device {
    DeviceIdentity identity = DeviceIdentity::generate();
    std::shared_ptr<ScriptLink> link;
};

struct Setup {
    ManualClock clock;
    // In memory: every registration writes to the store, and a disk's syncs would set the pace.
    QTemporaryDir folder{QStringLiteral("/dev/shm/kestrow-fuzz-server.XXXXXX")};
    ServerConfig config;
    std::unique_ptr<Store> store;
    Device a, b;

    Setup()
    {
        Clock::setCurrent(&clock);
        config.database = folder.filePath(QStringLiteral("server.sqlite"));
        config.accessKeySecret = QByteArray(32, 's');
        // The rate limits are the server's protection, not what is fuzzed here.
        config.limits.messagesPerSecond = config.limits.messageBurst = 1e9;
        config.limits.hostChangesPerSecond = config.limits.hostChangeBurst = 1e9;
        QString error;
        store = openStore(config, &error);
        if (!store)
            qFatal("fuzz: no store: %s", qPrintable(error));
        const auto account = store->createAccount(QStringLiteral("studio"), clock.wallSeconds());
        const auto user = store->createUser(account->id, QStringLiteral("ana@example.org"), QString(), false);
        for (Device* d : {&a, &b}) {
            DeviceRecord record;
            record.id = d->identity.id();
            record.pub = d->identity.pub();
            record.accountId = account->id;
            record.name = d == &a ? QStringLiteral("Desk") : QStringLiteral("Laptop");
            record.userId = user->id;
            store->saveDevice(record);
        }
    }
};

Setup* setup = nullptr;

void settle(NetworkLoop& loop)
{
    loop.context().restart();
    loop.context().poll();
    fuzz::settle();
}

void text(NetworkLoop& loop, const std::shared_ptr<ScriptLink>& link, const QByteArray& message)
{
    if (link && link->onText)
        link->onText(std::string_view(message.constData(), std::size_t(message.size())));
    settle(loop);
}

std::shared_ptr<ScriptLink> connect(NetworkLoop& loop, SignalingHub& hub)
{
    auto link = std::make_shared<ScriptLink>(loop);
    hub.accept(link);
    settle(loop);
    return link;
}

void registerDevice(NetworkLoop& loop, SignalingHub& hub, Device& device, bool host)
{
    device.link = connect(loop, hub);
    const QJsonObject message{{QStringLiteral("t"), QStringLiteral("register")},
                              {QStringLiteral("pub"), QString::fromLatin1(device.identity.pub().toBase64())},
                              {QStringLiteral("sig"),
                               QString::fromLatin1(device.identity.sign(device.link->nonce.toUtf8()).toBase64())},
                              {QStringLiteral("name"), QStringLiteral("device")},
                              {QStringLiteral("host"), host}};
    text(loop, device.link, QJsonDocument(message).toJson(QJsonDocument::Compact));
}

// `body` as device A would sign it for the account API.
QByteArray signedByA(const QByteArray& body, std::string_view label, bool withEmail)
{
    QJsonObject request = fuzz::object(body);
    const DeviceIdentity& a = setup->a.identity;
    const QByteArray ts = QByteArray::number(request.value(QStringLiteral("ts")).toInteger());
    const QByteArray message = QByteArray(label.data(), qsizetype(label.size()))
        + (withEmail ? request.value(QStringLiteral("email")).toString().toUtf8() + '|' : QByteArray()) + ts;
    request[QStringLiteral("pub")] = QString::fromLatin1(a.pub().toBase64());
    request[QStringLiteral("sig")] = QString::fromLatin1(a.sign(message).toBase64());
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

void enroll(NetworkLoop& loop, AccountApi& api, const QByteArray& body)
{
    bool answered = false;
    api.enroll(body, [&](const ApiReply&) { answered = true; });
    // A request that reached the password check is answered from the hashing thread.
    for (int i = 0; i < 5000 && !answered; ++i) {
        settle(loop);
        if (!answered)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start();
    setup = new Setup;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    NetworkLoop loop; // never started: its work runs here, in settle()
    Admissions admissions(*setup->store, setup->config.accessKeySecret);
    auto hub = std::make_unique<SignalingHub>(loop, *setup->store, admissions, setup->config);
    auto api = std::make_unique<AccountApi>(loop, *setup->store, *hub);
    registerDevice(loop, *hub, setup->a, true);
    registerDevice(loop, *hub, setup->b, false);
    std::shared_ptr<ScriptLink> stranger;

    for (const QByteArray& line : fuzz::lines(data, size)) {
        if (line.isEmpty())
            continue;
        const QByteArray rest = line.mid(1);
        switch (line[0]) {
        case 'a':
            text(loop, setup->a.link, rest);
            break;
        case 'b':
            text(loop, setup->b.link, rest);
            break;
        case 'u':
            if (!stranger)
                stranger = connect(loop, *hub);
            text(loop, stranger, rest);
            break;
        case 'A':
            registerDevice(loop, *hub, setup->a, true);
            break;
        case 'B':
            registerDevice(loop, *hub, setup->b, false);
            break;
        case 'e':
            enroll(loop, *api, rest);
            break;
        case 'E':
            enroll(loop, *api, signedByA(rest, labels::enroll, true));
            break;
        case 'x':
            api->unenroll(rest);
            settle(loop);
            break;
        case 'X':
            api->unenroll(signedByA(rest, labels::unenroll, false));
            settle(loop);
            break;
        case 't':
            setup->clock.advance(std::chrono::seconds(40));
            settle(loop);
            break;
        default:
            break;
        }
    }
    api.reset();
    hub.reset();
    settle(loop);
    setup->a.link.reset();
    setup->b.link.reset();
    return 0;
}
