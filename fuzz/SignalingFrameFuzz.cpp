// Frames from the signaling server, one per line, through the client's own handler: hello,
// registered, devices, ice, pong, refusals, unreachable and relayed messages. A line that starts
// with "!" is a body that a known device of the account really signed for us, so the checks past
// the signature and the hand-over to the subscribers are reached too.
#include "FuzzSupport.h"
#include "core/Clock.h"
#include "signaling/Envelope.h"
#include "signaling/SignalingClient.h"

#include <QJsonDocument>

namespace kestrow {
struct SignalingClientProbe {
    static void receive(SignalingClient& client, const QString& text) { client.received(client.generation_, text); }
};
} // namespace kestrow

namespace {

class StillPath final : public kestrow::NetworkPathMonitor {};

struct Setup {
    kestrow::DeviceIdentity own = kestrow::DeviceIdentity::generate();
    kestrow::DeviceIdentity other = kestrow::DeviceIdentity::generate();
};

Setup* setup = nullptr;

QString relayed(const QByteArray& bodyText)
{
    using namespace kestrow;
    const QJsonObject sealed = signaling::sealedMessage(setup->other, setup->own.id(), fuzz::object(bodyText),
                                                        Clock::current().wallSeconds());
    const QJsonObject from{
        {QStringLiteral("t"), QStringLiteral("from")},
        {QStringLiteral("from"), setup->other.id()},
        {QStringLiteral("pub"), QString::fromLatin1(setup->other.pub().toBase64())},
        {QStringLiteral("data"), sealed.value(QStringLiteral("data"))},
    };
    return QString::fromUtf8(QJsonDocument(from).toJson(QJsonDocument::Compact));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kestrow::fuzz::start();
    setup = new Setup;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrow;
    SignalingClient client(setup->own, QStringLiteral("fuzz"), std::make_unique<StillPath>());
    client.onMessage = [](const QString&, const QByteArray&, const QJsonObject&) {};
    client.onDevices = [](const QList<DeviceInfo>&) {};
    client.onUnreachable = [](const QString&) {};
    for (const QByteArray& line : fuzz::lines(data, size)) {
        if (line.startsWith('!'))
            SignalingClientProbe::receive(client, relayed(line.mid(1)));
        else
            SignalingClientProbe::receive(client, QString::fromUtf8(line));
        fuzz::settle();
    }
    return 0;
}
