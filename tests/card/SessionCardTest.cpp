// A session's card output: start, stop, memory per host, restore after reconnect, the sound
// target and its periodic correction, and a failure's alert.
#include "CardpipeRun.h"
#include "TempHome.h"
#include "Waiting.h"
#include "card/SessionCard.h"
#include "core/KestrowEnv.h"

#include <QRegularExpression>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <csignal>

namespace kestrow {
namespace {

using test::waitFor;

// What the session would do with the hooks, recorded.
struct FakeSession {
    // Keyed by the display number counted from 0, with one sink for each display.
    std::map<int, std::shared_ptr<VideoFrameSink>> renderers;
    std::function<void(const QByteArray&)> tap;
    // Empty stands for a track that has no hold-back to report.
    std::optional<double> holdBack;
    std::set<int> busyElsewhere;
    QStringList alerts;

    // The lambdas are matched to the fields of Hooks by position, so their order here must follow
    // that struct. They capture this, so the FakeSession has to outlive any SessionCard using
    // them; in these tests the card is a local and the session a fixture member.
    SessionCard::Hooks hooks()
    {
        return {
            [this](int display, const std::shared_ptr<VideoFrameSink>& r) { renderers[display] = r; },
            [this](int display, const std::shared_ptr<VideoFrameSink>& r) {
                // Only the sink that was attached is taken off, so a late detach cannot remove
                // another one that has since taken the display.
                if (renderers[display] == r)
                    renderers.erase(display);
            },
            [this](std::function<void(const QByteArray&)> t) { tap = std::move(t); },
            [this](const QString& track) { return track == "screen1" ? holdBack : std::nullopt; },
            [this](int index) { return busyElsewhere.count(index) > 0; },
            [this](const QString& title, const QString& text) { alerts << title + ": " + text; },
        };
    }
};

// Members are built in the order they are declared. The bench must come before the simulation
// variable, whose value is the path of the bench's description.
class SessionCardTest : public ::testing::Test {
protected:
    SessionCardTest()
        : bench(R"j([{"name": "Sim A"}, {"name": "Sim B", "modes": ["1080p2997"]}])j"),
          simulation("KESTROW_CARD_SIMULATION", bench.descriptionPath().toUtf8())
    {
    }
    // The key ends in the same host id that the tests pass to SessionCard. With nothing stored the
    // map is empty.
    QVariantMap remembered() { return standardDefaults()->value("cardOut.00aa11bb22cc33dd").toMap(); }

    test::TempHome home;
    test::CardBench bench;
    test::ScopedEnv helper{"KESTROW_CARDPIPE", test::cardpipePath().toUtf8()};
    test::ScopedEnv simulation;
    FakeSession session;
};

TEST_F(SessionCardTest, StartStopAndMemory)
{
    SessionCard card("00aa11bb22cc33dd", session.hooks());
    ASSERT_EQ(card.startCard(1, {1, "Sim B", {}}, "1080p2997"), std::nullopt);
    EXPECT_EQ(card.cardDisplay(), 1);
    EXPECT_EQ(session.renderers[1], card.card());
    EXPECT_TRUE(session.tap);
    // The device is remembered by name, not by index, and the display counts from 0.
    EXPECT_EQ(remembered(), (QVariantMap{{"display", 1}, {"device", "Sim B"}, {"mode", "1080p2997"}}));
    // Taken now because card() is null after the stop, when the process still has to be waited
    // for.
    const int pid = card.card()->processId();

    // A reconnect: detached from the dead track, attached to the next one, still the same child.
    card.detachCard();
    // Detaching takes the sink off the display but leaves the output itself running.
    EXPECT_TRUE(session.renderers.empty());
    card.restoreCard(0);
    EXPECT_TRUE(session.renderers.empty());
    card.restoreCard(1);
    EXPECT_EQ(session.renderers[1], card.card());
    EXPECT_EQ(card.card()->processId(), pid);

    card.stopCard();
    EXPECT_EQ(card.card(), nullptr);
    EXPECT_EQ(card.cardDisplay(), -1);
    EXPECT_TRUE(session.renderers.empty());
    EXPECT_FALSE(session.tap);
    // Stopping keeps the remembered choice; forgetCard is the separate step that drops it.
    EXPECT_FALSE(remembered().isEmpty());
    ASSERT_TRUE(waitFor([&] { return test::processGone(pid); }));

    // A start that fails changes nothing.
    test::ScopedEnv nothing("KESTROW_CARDPIPE", QByteArray("/nonexistent/cardpipe"));
    EXPECT_EQ(card.startCard(0, {0, "Sim A", {}}, "1080p2997"), QString("Could not start the Blackmagic output helper."));
    EXPECT_EQ(card.card(), nullptr);
    // Sim A was asked for, but the choice is written only for a start that works.
    EXPECT_EQ(remembered().value("device"), "Sim B");
}

TEST_F(SessionCardTest, RestoringAfterReconnect)
{
    standardDefaults()->setValue("cardOut.00aa11bb22cc33dd",
                                 QVariantMap{{"display", 1}, {"device", "Sim B"}, {"mode", "1080p2997"}});
    int pid = -1;
    // Held in an optional so the capture can span the inner block and still end before the rest of
    // the test.
    std::optional<test::StderrCapture> log(std::in_place);
    {
        SessionCard card("00aa11bb22cc33dd", session.hooks());
        card.restoreCard(0); // another display
        EXPECT_EQ(card.card(), nullptr);
        // The busy check goes by device index, so 1 here is Sim B and not the display.
        session.busyElsewhere = {1}; // another window plays there
        card.restoreCard(1);
        EXPECT_EQ(card.card(), nullptr);
        session.busyElsewhere.clear();
        card.restoreCard(1);
        ASSERT_NE(card.card(), nullptr);
        // The stored name Sim B was looked up in the device list and gave index 1.
        EXPECT_EQ(card.card()->device(), 1);
        EXPECT_EQ(card.card()->mode(), "1080p2997");
        EXPECT_EQ(session.renderers[1], card.card());
        pid = card.card()->processId();
        // Without this wait the card could be destroyed before its ready line, and the log below
        // would be one line short.
        ASSERT_TRUE(waitFor([&] { return card.card()->isReady(); }));
    }
    // The window closed: the output stopped with it, and its program exits.
    EXPECT_FALSE(session.tap);
    ASSERT_TRUE(waitFor([&] { return test::processGone(pid); }));
    const QStringList lines = log->logLines();
    log.reset();
    // The two refused restores above log nothing, so all four lines belong to the one that
    // started. The log counts displays from 1, which makes display 1 "display 2".
    ASSERT_EQ(lines.size(), 4) << lines.join(" / ").toStdString();
    EXPECT_EQ(lines[0], "card: restoring Sim B for display 2");
    EXPECT_EQ(lines[1], "card: starting Sim B as 1080p2997");
    EXPECT_EQ(lines[2], "card: Sim B ready 1920x1080 30000/1001");
    EXPECT_TRUE(lines[3].startsWith("card: stopped Sim B after 0 frames, late ")) << lines[3].toStdString();

    // In turn: a display stored as text, a device that is not in the list, and no mode. Each is
    // passed over without starting anything.
    for (const QVariantMap& stored : {QVariantMap{{"display", "1"}, {"device", "Sim B"}, {"mode", "1080p2997"}},
                                      QVariantMap{{"display", 1}, {"device", "Sim C"}, {"mode", "1080p2997"}},
                                      QVariantMap{{"display", 1}, {"device", "Sim B"}}}) {
        standardDefaults()->setValue("cardOut.00aa11bb22cc33dd", stored);
        SessionCard card("00aa11bb22cc33dd", session.hooks());
        card.restoreCard(1);
        EXPECT_EQ(card.card(), nullptr);
    }
    SessionCard card("00aa11bb22cc33dd", session.hooks());
    card.forgetCard();
    card.restoreCard(1);
    EXPECT_EQ(card.card(), nullptr);
}

TEST_F(SessionCardTest, SoundTargetAndCorrection)
{
    SessionCard card("00aa11bb22cc33dd", session.hooks());
    EXPECT_EQ(SessionCard::cardSoundTrimMs(), 100);
    // With no hold-back from the session and none stored, 275 is used in its place, and 65 and the
    // trim of 100 are added, giving 440.
    EXPECT_EQ(card.cardSoundTarget(1), 275 + 65 + 100);
    // Only a hold-back reported by the session is stored; the fallback is not.
    EXPECT_FALSE(standardDefaults()->contains("cardHeldMs"));
    standardDefaults()->setValue("cardSoundTrimMs", -300);
    session.holdBack = 120.7;
    // The fraction is cut towards zero, where rounding down would give −115. A negative target is
    // allowed here, as CardOutput clamps the delay to 0 itself.
    EXPECT_EQ(card.cardSoundTarget(1), -114); // the integer part of 120.7 + 65 − 300
    EXPECT_DOUBLE_EQ(standardDefaults()->value("cardHeldMs").toDouble(), 120.7);
    session.holdBack.reset();
    // The stored 120.7 now replaces the 275, which would have given 40. It is shared between
    // displays: it was measured for display 1 and is used for display 0.
    EXPECT_EQ(card.cardSoundTarget(0), -114);
    // A trim written by an earlier run comes back from the file as text.
    standardDefaults()->setValue("cardSoundTrimMs", "150");
    EXPECT_EQ(SessionCard::cardSoundTrimMs(), 150);
    // Text that is not a whole number counts as no trim at all, so the default of 100 applies;
    // "150.5" is not cut to 150.
    for (const char* notWhole : {"lots", "150.5", ""}) {
        standardDefaults()->setValue("cardSoundTrimMs", notWhole);
        EXPECT_EQ(SessionCard::cardSoundTrimMs(), 100) << notWhole;
    }

    // The periodic correction moves the delay only when it is 40 ms or more off.
    standardDefaults()->setValue("cardSoundTrimMs", 0);
    // 200 + 65 + 0 gives the starting delay of 265.
    session.holdBack = 200;
    ASSERT_EQ(card.startCard(1, {0, "Sim A", {}}, "1080p2997"), std::nullopt);
    ASSERT_EQ(card.card()->audioDelayMs(), 265);
    ASSERT_TRUE(waitFor([&] { return card.card()->isReady(); }));
    QStringList lines;
    {
        test::StderrCapture log;
        // The target becomes 304, which is 39 ms off, so the delay stays.
        session.holdBack = 239;
        card.periodicCorrection();
        EXPECT_EQ(card.card()->audioDelayMs(), 265);
        // The target becomes 305, exactly 40 ms off, so the delay moves all the way to it.
        session.holdBack = 240;
        card.periodicCorrection();
        EXPECT_EQ(card.card()->audioDelayMs(), 305);
        lines = log.logLines();
    }
    // Each correction logs the counters (nothing was played yet; the card drops frames only on a
    // loaded machine).
    ASSERT_EQ(lines.size(), 2) << lines.join(" / ").toStdString();
    const QRegularExpression counters(
        R"(card: Sim A 1080p2997 display 2 sent=0 late=\d+ sound=[01] soundDelay=(\d+)ms render=0ms write=0ms)");
    // A line that does not fit the pattern captures an empty string, so this checks the format as
    // well as the delay. The second line shows 305, so the counters are logged after the delay has
    // moved.
    EXPECT_EQ(counters.match(lines[0]).captured(1), "265") << lines[0].toStdString();
    EXPECT_EQ(counters.match(lines[1]).captured(1), "305") << lines[1].toStdString();
}

TEST_F(SessionCardTest, AFailureStopsTheOutputAndAlerts)
{
    SessionCard card("00aa11bb22cc33dd", session.hooks());
    ASSERT_EQ(card.startCard(0, {0, "Sim A", {}}, "1080p2997"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return card.card()->isReady(); }));
    const int pid = card.card()->processId();
    ::kill(pid, SIGKILL);
    // The alert is the signal to wait for: the checks below expect the output to be already
    // dropped, the tap cleared and the sink detached by then.
    ASSERT_TRUE(waitFor([&] { return !session.alerts.isEmpty(); }));
    EXPECT_EQ(session.alerts, QStringList{"Blackmagic output: The Blackmagic output stopped."});
    EXPECT_EQ(card.card(), nullptr);
    EXPECT_FALSE(session.tap);
    EXPECT_TRUE(session.renderers.empty());
    // The choice stays: the next track arrival brings the output back.
    card.restoreCard(0);
    // The start above stored display 0, Sim A and the mode, and the failure did not erase them, so
    // this restore has all it needs.
    EXPECT_NE(card.card(), nullptr);
}

} // namespace
} // namespace kestrow
