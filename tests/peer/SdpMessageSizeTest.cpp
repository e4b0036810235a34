// The largest data-channel message a description announces.
#include "peer/SdpMessageSize.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

// The line as it must appear in the output, built from the constant itself so the cases follow
// when the limit changes. It carries no line break; each expected text adds its own "\r\n" where
// one belongs.
const QString ours = QStringLiteral("a=max-message-size:%1").arg(maxDataChannelMessage);

TEST(SdpMessageSize, EveryDataChannelSectionAnnouncesOursOnceAndNothingElseChanges)
{
    // Session part shared by all cases. It ends with a line break, so a media section can be
    // appended directly.
    const QString head = QStringLiteral("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n");
    const QString video = QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\na=sendonly\r\n");
    struct Case {
        const char* what;
        QString in;
        QString out;
    };
    // Each expected text is spelled out in full, so a moved, dropped or duplicated line elsewhere
    // fails too. In the last case the input lacks its final "\r\n": the break goes in before our
    // line and none follows it, so the result ends unterminated as the input did.
    const std::vector<Case> cases = {
        {"no data channel", head + video, head + video},
        {"the library's smaller value is replaced where it stood",
         head + QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"
                               "a=max-message-size:262144\r\na=sctp-port:5000\r\n"),
         head + QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n") + ours
             + QStringLiteral("\r\na=sctp-port:5000\r\n")},
        {"none there: added at the end of its section, before the next one",
         head + QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n") + video,
         head + QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n") + ours
             + QStringLiteral("\r\n") + video},
        {"the video section's own attribute of that name is left alone",
         head + video + QStringLiteral("a=max-message-size:10\r\n"), head + video + QStringLiteral("a=max-message-size:10\r\n")},
        {"twice in one section: one of ours",
         head + QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:1\r\n"
                               "a=max-message-size:2\r\n"),
         head + QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n") + ours + QStringLiteral("\r\n")},
        {"a text without its last line break",
         head + QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000"),
         head + QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n") + ours},
    };
    // Compared as std::string so a failure prints readable text. EXPECT rather than ASSERT lets
    // the remaining cases run, and c.what tells which one failed.
    for (const Case& c : cases)
        EXPECT_EQ(withMaxMessageSize(c.in).toStdString(), c.out.toStdString()) << c.what;
}

} // namespace
} // namespace kestrow
