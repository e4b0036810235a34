// The host's pointer shape reaching the viewer ("cur" on the control channel): the message's
// fields, and the image in it, which a host can make anything. An input that starts with "{" is
// the whole message; any other input is the image itself, sent as a host of this version and as
// an older host would.
#include "FuzzSupport.h"
#include "viewer/RemotePointer.h"

#include <QJsonObject>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kestrow::fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input = kestrow::fuzz::bytes(data, size);
    if (input.startsWith('{')) {
        kestrow::remotePointer(kestrow::fuzz::object(input));
        return 0;
    }
    QJsonObject message{{QStringLiteral("t"), QStringLiteral("cur")},
                        {QStringLiteral("png"), QString::fromLatin1(input.toBase64())},
                        {QStringLiteral("w"), 32},
                        {QStringLiteral("h"), 32},
                        {QStringLiteral("hx"), 4},
                        {QStringLiteral("hy"), 4}};
    kestrow::remotePointer(message);
    message[QStringLiteral("v")] = 1;
    kestrow::remotePointer(message);
    return 0;
}
