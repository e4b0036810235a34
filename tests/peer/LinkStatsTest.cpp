/*
 * Builds small statistics reports by hand and checks the texts made from them: describePathText
 * names the path of the selected candidate pair, and VideoStatsText gives a bracketed part for
 * each video stream. The path text depends on a single report, while VideoStatsText keeps the
 * previous sample, so rates and buffer figures need a second describe call on the same object.
 * Sample times are passed in as seconds, so no test waits on a clock.
 */
#include "peer/LinkStats.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

StatsEntry entry(const QString& id, const QString& type, QJsonObject values)
{
    return StatsEntry{id, type, std::move(values)};
}

StatsReport reportOf(std::initializer_list<StatsEntry> entries)
{
    StatsReport report;
    for (const StatsEntry& e : entries)
        report.add(e);
    return report;
}

// The defaults describe a pair that qualifies, so a test overrides just the field that should rule
// it out. nominated is a QJsonValue rather than a bool so that a number can be passed too.
StatsEntry pair(const QString& id, const QString& local, const QString& remote, QJsonValue nominated = true,
                const QString& state = QStringLiteral("succeeded"))
{
    return entry(id, "candidate-pair",
                 {{"localCandidateId", local}, {"remoteCandidateId", remote}, {"nominated", nominated}, {"state", state}});
}

// Remote candidates are built here as well and also carry the type local-candidate, so the path
// text has to find a candidate by its id, not by its entry type.
StatsEntry candidate(const QString& id, const QString& type)
{
    QJsonObject values;
    // An empty type leaves the key out altogether instead of storing an empty string.
    if (!type.isEmpty())
        values.insert("candidateType", type);
    return entry(id, "local-candidate", values);
}

TEST(PathText, DependsOnTheCandidateTypesOfTheSelectedPair)
{
    struct Case {
        const char* local;
        const char* remote;
        const char* text;
    };
    // A relay on either side decides first, then host on both sides means the same network. Other
    // combinations count as across the internet, even prflx with host, where one end is a host.
    const Case cases[] = {
        {"relay", "host", "relayed through the marlix relay"},
        {"host", "relay", "relayed through the marlix relay"},
        {"host", "host", "direct (same network)"},
        {"host", "srflx", "direct (across the internet)"},
        {"srflx", "srflx", "direct (across the internet)"},
        {"prflx", "host", "direct (across the internet)"},
        {"", "host", "direct (across the internet)"}, // a missing type counts as "?"
    };
    for (const Case& c : cases) {
        const StatsReport report =
            reportOf({pair("p", "L", "R"), candidate("L", c.local), candidate("R", c.remote)});
        EXPECT_EQ(describePathText(report), QString::fromLatin1(c.text)) << c.local << "/" << c.remote;
    }
}

TEST(PathText, SkipsPairsThatDoNotQualifyAndLetsTheLastOneWin)
{
    EXPECT_EQ(describePathText(StatsReport{}), "unknown");
    // A pair whose candidate entry is missing is skipped.
    EXPECT_EQ(describePathText(reportOf({pair("p", "L", "gone"), candidate("L", "host")})), "unknown");
    // Not nominated, or not succeeded: not the path.
    EXPECT_EQ(describePathText(reportOf({pair("p", "L", "R", false), candidate("L", "host"), candidate("R", "host")})),
              "unknown");
    EXPECT_EQ(describePathText(reportOf({pair("p", "L", "R", true, "in-progress"), candidate("L", "host"),
                                         candidate("R", "host")})),
              "unknown");
    // "nominated" as a true number counts.
    EXPECT_EQ(describePathText(reportOf({pair("p", "L", "R", 1), candidate("L", "host"), candidate("R", "host")})),
              "direct (same network)");
    // Both pairs qualify. p1 alone would read as direct, host to host, but p2 comes after it and
    // ends at a relay.
    EXPECT_EQ(describePathText(reportOf({pair("p1", "L", "R"), pair("p2", "L", "X"), candidate("L", "host"),
                                         candidate("R", "host"), candidate("X", "relay")})),
              "relayed through the marlix relay");
}

// delay (seconds waited) and emitted (frames released) are running totals, so an average wait
// comes from the differences between two samples. The other figures are fixed; 58.9 frames per
// second prints as 58fps.
StatsEntry inbound(const QString& id, const QString& track, double bytes, double delay, double emitted)
{
    return entry(id, "inbound-rtp",
                 {{"kind", "video"},
                  {"trackIdentifier", track},
                  {"bytesReceived", bytes},
                  {"frameWidth", 2560},
                  {"frameHeight", 1440},
                  {"framesPerSecond", 58.9},
                  {"framesDropped", 0},
                  {"freezeCount", 1},
                  {"packetsLost", 12},
                  {"decoderImplementation", "avdec_h264"},
                  {"jitterBufferDelay", delay},
                  {"jitterBufferEmittedCount", emitted}});
}

TEST(VideoText, ReceivingPartFirstWithoutRateThenWithTheRateOverTheInterval)
{
    VideoStatsText stats;
    // The million bytes already counted give no rate, since there is no earlier sample to
    // subtract, and with no emitted frames the buffer field is left out.
    auto first = stats.describe(reportOf({inbound("in1", "screen", 1'000'000, 0, 0)}), 100.0);
    EXPECT_EQ(first.text, "[screen 2560x1440 58fps 0kbps dropped=0 freezes=1 lost=12 dec=avdec_h264]");
    // 927,625 bytes in 1 s: 7421 kbit/s. 120 new frames that waited 2.52 s together: 21 ms each.
    auto second = stats.describe(reportOf({inbound("in1", "screen", 1'927'625, 2.52, 120)}), 101.0);
    EXPECT_EQ(second.text, "[screen 2560x1440 58fps 7421kbps dropped=0 freezes=1 lost=12 dec=avdec_h264 buffer=21ms]");
    // The recorded hold is keyed by the track identifier, not by the entry id in1.
    ASSERT_TRUE(second.bufferMs.contains("screen"));
    EXPECT_DOUBLE_EQ(second.bufferMs.value("screen"), 21.0);
}

TEST(VideoText, BufferFigureNeedsFiveNewFramesAndTheRecordedHoldAHundred)
{
    struct Case {
        double newFrames;
        bool shown;
        bool recorded;
    };
    for (const Case c : {Case{4, false, false}, Case{5, true, false}, Case{50, true, false}, Case{99, true, false},
                         Case{100, true, true}, Case{120, true, true}}) {
        // A new object for each case keeps the baseline at 10 frames and 1.0 s, not the totals of
        // the case before.
        VideoStatsText stats;
        stats.describe(reportOf({inbound("in", "screen1", 0, 1.0, 10)}), 1.0);
        // Each new frame adds 0.01 s, so the average is 10 ms whatever the count. With 4 frames,
        // 0.04 s / 4 is 10 ms as well, yet the text omits it: the count alone separates the cases.
        auto r = stats.describe(reportOf({inbound("in", "screen1", 0, 1.0 + 0.01 * c.newFrames, 10 + c.newFrames)}), 2.0);
        EXPECT_EQ(r.text.contains(" buffer=10ms]"), c.shown) << c.newFrames << ": " << r.text.toStdString();
        EXPECT_EQ(r.bufferMs.contains("screen1"), c.recorded) << c.newFrames;
    }
}

TEST(VideoText, SendingPartWithCaptureRateLimitEncoderAndTarget)
{
    VideoStatsText stats;
    // The capture rate is read from the entry that mediaSourceId names, and 60.7 prints as 60fps.
    // The target is given in bits per second, so 8,000,999 prints as 8000kbps. A sending part is
    // labelled by its mid.
    const StatsReport report = reportOf({
        entry("out", "outbound-rtp",
              {{"kind", "video"}, {"mid", "0"}, {"bytesSent", 5000}, {"frameWidth", 2560}, {"frameHeight", 1440},
               {"framesPerSecond", 60}, {"mediaSourceId", "src"}, {"qualityLimitationReason", "none"},
               {"encoderImplementation", "x264enc"}, {"targetBitrate", 8'000'999}}),
        entry("src", "media-source", {{"kind", "video"}, {"framesPerSecond", 60.7}}),
    });
    EXPECT_EQ(stats.describe(report, 5).text,
              "[0 2560x1440 60fps 0kbps captured=60fps limit=none enc=x264enc target=8000kbps]");
    // Without its media source the capture rate reads 0.
    const StatsReport bare = reportOf({entry("o2", "outbound-rtp", {{"kind", "video"}, {"mid", "1"}})});
    // Missing numbers read as 0 and missing strings leave nothing after the equals sign, but the
    // fields themselves stay in the text.
    EXPECT_EQ(stats.describe(bare, 5).text, "[1 0x0 0fps 0kbps captured=0fps limit= enc= target=0kbps]");
}

TEST(VideoText, StreamsInAscendingIdOrderAndOnlyVideoRtpEntries)
{
    VideoStatsText stats;
    // The ids run against the order of insertion, so a-stream must move ahead of b-stream. The
    // codec entry has kind video and is still left out, because its type is not an RTP stream.
    const StatsReport report = reportOf({
        inbound("b-stream", "screen1", 0, 0, 0),
        entry("audio", "inbound-rtp", {{"kind", "audio"}}),
        entry("c-codec", "codec", {{"kind", "video"}}),
        inbound("a-stream", "screen", 0, 0, 0),
    });
    const QString text = stats.describe(report, 1).text;
    EXPECT_EQ(text, "[screen 2560x1440 58fps 0kbps dropped=0 freezes=1 lost=12 dec=avdec_h264] "
                    "[screen1 2560x1440 58fps 0kbps dropped=0 freezes=1 lost=12 dec=avdec_h264]");
    // Streams remembered from the previous call are not printed when the new report lacks them.
    EXPECT_EQ(stats.describe(StatsReport{}, 2).text, "");
}

TEST(VideoText, SameInstantGivesNoRateAndFiguresAreTruncated)
{
    VideoStatsText stats;
    stats.describe(reportOf({inbound("in", "screen", 100, 0, 0)}), 3.0);
    // 4,900 more bytes over zero seconds must read as 0 rather than divide by zero.
    EXPECT_TRUE(stats.describe(reportOf({inbound("in", "screen", 5000, 0, 0)}), 3.0).text.contains(" 0kbps "));
    // -1.9 truncates toward zero.
    const StatsReport odd = reportOf({entry("x", "inbound-rtp", {{"kind", "video"}, {"frameWidth", -1.9},
                                                                   {"frameHeight", "text"}})});
    // Without a trackIdentifier the label is empty, hence the space right after the bracket, and a
    // height that is text reads as 0. The describe call in the message runs only when the check
    // fails.
    EXPECT_TRUE(stats.describe(odd, 4).text.startsWith("[ -1x0 0fps 0kbps")) << stats.describe(odd, 5).text.toStdString();
}

} // namespace
} // namespace kestrow
