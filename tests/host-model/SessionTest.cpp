// The hand-over to the session: routing of the viewer's messages, and every way the model ends it.
#include "HostFixture.h"

using namespace kestrow;
using namespace kestrow::test;
using namespace std::chrono_literals;

namespace {

// Approves viewers, takes the fake session that results and checks which messages reach it and
// what ends it. The fake records answers, candidates, access notices and the number of times it
// was ended, and the tests read those fields. Control is on from the set-up, and running()
// supplies the session under the sid "live", so a message must carry that sid and come from that
// viewer to get through. Where the reason for an ending matters, log capture starts before the
// event that causes it.
QJsonObject body(const char* t, const QString& sid, QJsonObject more = {})
{
    more[QStringLiteral("t")] = QLatin1String(t);
    more[QStringLiteral("sid")] = sid;
    return more;
}

class Sessions : public HostFixture {
protected:
    void SetUp() override
    {
        // The base set-up goes first, since the next line already uses the host.
        HostFixture::SetUp();
        host->setAllowControl(true);
    }

    // Pairs the member viewer and returns the session started for it. The pointer can be null, so
    // callers that depend on it should check.
    std::shared_ptr<FakeSession> running()
    {
        approve(viewer, QStringLiteral("live"));
        return lastSession();
    }

    Viewer viewer;
    Viewer other;
};

} // namespace

TEST_F(Sessions, AnswerIceAndByeReachOnlyTheMatchingSession)
{
    // A session starts only where the screen can be captured; without a display the accepted
    // viewer would be rejected instead.
    NEEDS_DISPLAY();
    const auto session = running();
    ASSERT_TRUE(session);
    // One object is sent first by the wrong device and later by the right one, so only the sender
    // can make the difference.
    const QJsonObject candidate = body("ice", QStringLiteral("live"),
                                       {{QStringLiteral("candidate"), QStringLiteral("candidate:1 1 UDP 2122252543 10.0.0.2 40000 typ host")},
                                        {QStringLiteral("mid"), QStringLiteral("0")},
                                        {QStringLiteral("line"), 0}});
    // Wrong sid, or the right sid from another device: ignored.
    deliver(viewer, body("answer", QStringLiteral("other"), {{QStringLiteral("sdp"), QStringLiteral("v=0")}}));
    deliver(other, body("answer", QStringLiteral("live"), {{QStringLiteral("sdp"), QStringLiteral("v=0")}}));
    // Right device and right sid, but "sdp" is a number and not text, so it is not passed on.
    deliver(viewer, body("answer", QStringLiteral("live"), {{QStringLiteral("sdp"), 3}}));
    deliver(other, candidate);
    deliver(other, body("bye", QStringLiteral("live")));
    deliver(viewer, body("bye", QStringLiteral("other")));
    EXPECT_TRUE(session->answers.empty());
    EXPECT_TRUE(session->candidates.empty());
    EXPECT_EQ(session->ended, 0);
    EXPECT_EQ(host->session(), session);

    deliver(viewer, body("answer", QStringLiteral("live"), {{QStringLiteral("sdp"), QStringLiteral("v=0\r\n")}}));
    deliver(viewer, candidate);
    // The session gets the bare "sdp" text with its line ending intact, whereas a candidate is
    // handed over as the whole message body.
    EXPECT_EQ(session->answers, std::vector<QString>{QStringLiteral("v=0\r\n")});
    ASSERT_EQ(session->candidates.size(), 1u);
    EXPECT_EQ(session->candidates[0], candidate);
    EXPECT_TRUE(take().empty());

    StderrCapture log;
    deliver(viewer, body("bye", QStringLiteral("live")));
    EXPECT_EQ(session->ended, 1);
    EXPECT_FALSE(host->session());
    EXPECT_FALSE(host->activeViewer());
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: session ended (viewer left)")));
    // Once ended, nothing more reaches it, and a second ending does nothing.
    deliver(viewer, body("bye", QStringLiteral("live")));
    host->endSession(QStringLiteral("ended here"));
    // The count stays at one: the late "bye" and the second endSession find no session to end.
    EXPECT_EQ(session->ended, 1);
}

TEST_F(Sessions, EndingClearsTheViewerAndThePathAndTellsTheShell)
{
    NEEDS_DISPLAY();
    const auto session = running();
    host->setPathText(QStringLiteral("direct · UDP"));
    EXPECT_EQ(host->pathText(), QStringLiteral("direct · UDP"));
    // Read after the path was set, so that only the ending is counted. Path and viewer are cleared
    // under a single notification.
    const int before = changes;
    host->endSession(QStringLiteral("ended here"));
    EXPECT_EQ(changes, before + 1);
    EXPECT_TRUE(host->pathText().isEmpty());
    EXPECT_FALSE(host->activeViewer());
}

TEST_F(Sessions, UnpairingEndsOnlyTheCurrentViewersSession)
{
    NEEDS_DISPLAY();
    // Paired first, so this device is at the front of the list. Its session is then replaced by
    // the one running() starts.
    approve(other, QStringLiteral("other-pairing"));
    const auto session = running();
    ASSERT_EQ(host->paired().size(), 2);

    // A copy, so the entry stays usable after it has left the list.
    const PairedDevice otherEntry = host->paired().front();
    ASSERT_EQ(otherEntry.id, other.id());
    host->unpair(otherEntry);
    EXPECT_EQ(session->ended, 0);
    EXPECT_EQ(host->paired().size(), 1);

    StderrCapture log;
    host->unpair(host->paired().front());
    EXPECT_EQ(session->ended, 1);
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: session ended (unpaired)")));
    EXPECT_TRUE(host->paired().isEmpty());
    // The restart shows that the removals were stored and not just made in memory.
    restart();
    EXPECT_TRUE(host->paired().isEmpty());
}

TEST_F(Sessions, TurningControlOffEndsTheSessionAndIsRemembered)
{
    NEEDS_DISPLAY();
    const auto session = running();
    EXPECT_TRUE(core->signaling().isHost());
    EXPECT_EQ(host->sleepAssertion(), 0u); // no system bus here: nothing held, nothing failed
    StderrCapture log;
    // Counted from here, and compared with "greater than" because the switch and the ending may
    // each notify.
    const int before = changes;
    host->setAllowControl(false);
    EXPECT_EQ(session->ended, 1);
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: session ended (control switched off)")));
    EXPECT_FALSE(core->signaling().isHost());
    EXPECT_EQ(host->sleepAssertion(), 0u);
    EXPECT_GT(changes, before);
    EXPECT_EQ(rejectReason(connect(viewer, QStringLiteral("again"))), QStringLiteral("not-accepting"));

    restart();
    EXPECT_FALSE(host->allowControl());
    EXPECT_FALSE(core->signaling().isHost());
    // Control is off by default, so finding it on after the next restart proves that it was saved.
    host->setAllowControl(true);
    restart();
    EXPECT_TRUE(host->allowControl());
    EXPECT_TRUE(core->signaling().isHost());
}

TEST_F(Sessions, ANewAcceptanceReplacesTheRunningSession)
{
    NEEDS_DISPLAY();
    const auto first = running();
    StderrCapture log;
    approve(other, QStringLiteral("second"));
    EXPECT_EQ(first->ended, 1);
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: session ended (replaced by a new session)")));
    EXPECT_EQ(host->session(), lastSession());
    EXPECT_EQ(lastSession()->viewerId(), other.id());

    // Replaced even when the new one then cannot start.
    sessionsFail = true;
    challenge(viewer, QStringLiteral("third"));
    auth(viewer, QStringLiteral("third"));
    prompt->answer(true);
    EXPECT_EQ(rejectReason(take()), QStringLiteral("host-error"));
    EXPECT_EQ(lastSession()->ended, 1);
    // The old session is ended before the new one is started, so a failed start leaves the host
    // with none.
    EXPECT_FALSE(host->session());
}

TEST_F(Sessions, WithoutCapturePermissionNothingStarts)
{
    NEEDS_DISPLAY();
    const auto session = running();
    // Unset only now, because the first session needed the display to start.
    ScopedEnv noDisplay("DISPLAY", std::nullopt);
    challenge(other, QStringLiteral("second"));
    auth(other, QStringLiteral("second"));
    prompt->answer(true);
    // Permission is checked before the running session is touched, unlike a failed start, which
    // comes after the old session has been ended.
    EXPECT_EQ(rejectReason(take()), QStringLiteral("no-screen-permission"));
    EXPECT_FALSE(host->screenOK());
    // The running session is left alone.
    EXPECT_EQ(host->session(), session);
    EXPECT_EQ(session->ended, 0);
}

TEST_F(Sessions, AccessibilityChangesReachAViewerWithAnOpenControlChannel)
{
    NEEDS_DISPLAY();
    const auto session = running();
    EXPECT_TRUE(host->accessOK());
    {
        // The display is missing only inside these braces; access comes back when the scope ends.
        ScopedEnv noDisplay("DISPLAY", std::nullopt);
        // The permission state is looked at again as the clock moves, so the change shows only
        // after this step.
        time->clock.advance(2s);
        EXPECT_FALSE(host->accessOK());
        EXPECT_FALSE(host->screenOK());
        EXPECT_EQ(session->infos, 0); // the channel is not open yet
        // Opened while access is still off, so its return is the first change the viewer can be
        // told about.
        session->open = true;
    }
    time->clock.advance(2s);
    EXPECT_TRUE(host->accessOK());
    EXPECT_EQ(session->infos, 1);
    // A notice goes out on a change, not on each look at the state.
    time->clock.advance(10s); // unchanged: nothing more
    EXPECT_EQ(session->infos, 1);
}
