// Control messages far beyond 64 KiB between two links of ours: each side's description
// announces the size it takes, and each message arrives whole and once.
#include "LoopbackPair.h"

#include "peer/SdpMessageSize.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::LoopbackPair;
using test::waitFor;

QJsonObject clip(const QString& text) { return {{QStringLiteral("t"), QStringLiteral("clip")}, {QStringLiteral("s"), text}}; }

TEST(PeerLoopback, ControlMessagesOfAMillionBytesArriveWholeBothWays)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.host && pair.viewer);
    pair.host->addScreenTrack();
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(waitFor([&] { return pair.hostControlOpens == 1 && pair.viewerControlOpens == 1; }));
    for (const QString* sdp : {&pair.offer, &pair.answer})
        EXPECT_TRUE(sdp->contains(QStringLiteral("a=max-message-size:%1\r\n").arg(maxDataChannelMessage)));

    // Just over the size of one piece, and a clipboard text at the protocol's million bytes
    // (multi-byte characters, and quotes and backslashes that the message escapes).
    const QString million = QString(333'000, QChar(0x00e9)) + QString(333'000, QLatin1Char('x'))
                            + QStringLiteral("\"\\{}") + QString(996, QLatin1Char('y'));
    ASSERT_EQ(million.toUtf8().size(), 1'000'000);
    // A million line breaks: twice that once escaped, still one message.
    const QString lineBreaks(1'000'000, QLatin1Char('\n'));
    for (const QString& text : {QString(70'000, QLatin1Char('a')), million, lineBreaks}) {
        pair.hostControl.clear();
        pair.viewerControl.clear();
        pair.host->send(clip(text));
        pair.viewer->send(clip(text));
        // A small message right behind is a message of its own.
        pair.host->send(QJsonObject{{QStringLiteral("t"), QStringLiteral("info")}});
        pair.viewer->send(QJsonObject{{QStringLiteral("t"), QStringLiteral("ping")}});
        ASSERT_TRUE(waitFor([&] { return pair.viewerControl.size() == 2 && pair.hostControl.size() == 2; }))
            << text.size() << " characters: " << pair.viewerControl.size() << " and " << pair.hostControl.size();
        EXPECT_EQ(pair.viewerControl[0], clip(text));
        EXPECT_EQ(pair.hostControl[0], clip(text));
        EXPECT_EQ(pair.viewerControl[1].value(QStringLiteral("t")), QStringLiteral("info"));
        EXPECT_EQ(pair.hostControl[1].value(QStringLiteral("t")), QStringLiteral("ping"));
    }

    // More than the other side takes is not sent, and says so.
    pair.viewerControl.clear();
    testing::internal::CaptureStderr();
    pair.host->send(clip(QString(maxDataChannelMessage, QLatin1Char('z'))));
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string expected = "peer: control message \"clip\" of " + std::to_string(maxDataChannelMessage + 19)
                                 + " bytes not sent: Requested to send a string that is too large";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    pair.host->send(QJsonObject{{QStringLiteral("t"), QStringLiteral("info")}});
    ASSERT_TRUE(waitFor([&] { return !pair.viewerControl.isEmpty(); }));
    EXPECT_EQ(pair.viewerControl.size(), 1);
    EXPECT_EQ(pair.viewerControl[0].value(QStringLiteral("t")), QStringLiteral("info"));
}

} // namespace
} // namespace kestrow
