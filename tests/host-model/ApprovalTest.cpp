// Approval by the local user: the prompt, its code, its one answer, its time-out, and pairing.
#include "HostFixture.h"
#include "core/KestrowCrypto.h"
#include "core/Utf8.h"

using namespace kestrow;
using namespace kestrow::test;
using namespace std::chrono_literals;

namespace {

// Adds the asking half of the handshake to the fixture and leaves the answer to each test, unlike
// approve(), which allows at once and clears the prompt.
class Approval : public HostFixture {
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        host->setAllowControl(true);
    }

    // "connect" and "auth" without proof; returns what the "auth" got.
    std::vector<Sent> ask(const Viewer& viewer, const QString& sid)
    {
        // The challenge has to come first: an "auth" for a request the model does not hold gets no
        // reply at all. Its body is dropped because no proof is computed here.
        challenge(viewer, sid);
        return auth(viewer, sid);
    }
};

} // namespace

TEST_F(Approval, PromptShowsTheCodeBothSidesCompute)
{
    Viewer viewer;
    StderrCapture log;
    const QJsonObject body = challenge(viewer, QStringLiteral("s1"));
    const auto replies = auth(viewer, QStringLiteral("s1"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].to, viewer.id());
    EXPECT_EQ(replies[0].body, (QJsonObject{{QStringLiteral("t"), QStringLiteral("waiting")}, {QStringLiteral("sid"), QStringLiteral("s1")}}));

    // What the viewer computes from the challenge and the host's key.
    const auto nonce = decodeBase64(body.value(QStringLiteral("nonce")).toString());
    // The viewer's key goes first, then the host's, then the nonce from this very challenge.
    // Swapping the keys would be a different call from the one the prompt's code is compared with.
    const QString code = crypto::pairingCode(viewer.pub(), core->identity().pub(), *nonce);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->code, code);
    // The "(new device)" suffix belongs to the prompt alone; the log line below and the stored
    // pairing carry the bare name.
    EXPECT_EQ(prompt->name, QStringLiteral("Field Laptop (new device)"));
    EXPECT_TRUE(host->prompting());
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: approval prompt shown for Field Laptop, code ") + code));
}

TEST_F(Approval, SecondRequestWhilePromptingIsBusyAndWithdrawn)
{
    Viewer first, second;
    ask(first, QStringLiteral("a"));
    // The copy keeps the first answer callable after the reset, and the reset lets the check below
    // tell that the second request raised no prompt of its own.
    const auto firstPrompt = prompt;
    prompt.reset();
    EXPECT_EQ(rejectReason(ask(second, QStringLiteral("b"))), QStringLiteral("busy"));
    EXPECT_FALSE(prompt);
    // Withdrawn: asking again on that request is ignored, even once the prompt is gone.
    firstPrompt->answer(false);
    // Discards the "denied" just sent to the first viewer, so that the next "auth" returns only
    // what it caused itself.
    take();
    EXPECT_TRUE(auth(second, QStringLiteral("b")).empty());
    EXPECT_FALSE(host->prompting());
}

TEST_F(Approval, UnansweredPromptIsDeniedAfter90SecondsAndALateClickChangesNothing)
{
    Viewer viewer;
    ask(viewer, QStringLiteral("s1"));
    // One millisecond short of the limit; the step of 1 ms further down makes exactly 90,000 ms.
    time->clock.advance(89'999ms);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(host->prompting());
    time->clock.advance(1ms);
    EXPECT_EQ(rejectReason(take()), QStringLiteral("denied"));
    EXPECT_FALSE(host->prompting());

    // The fixture still holds the expired prompt's answer, so calling it plays the late click. It
    // must not pair, start a session or send a second message.
    prompt->answer(true);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(sessions.empty());
    EXPECT_TRUE(host->paired().isEmpty());
    EXPECT_TRUE(auth(viewer, QStringLiteral("s1")).empty());
}

TEST_F(Approval, AnswerBeforeTheTimeoutWinsAndTheTimeoutDoesNothing)
{
    Viewer viewer;
    ask(viewer, QStringLiteral("s1"));
    prompt->answer(false);
    EXPECT_EQ(rejectReason(take()), QStringLiteral("denied"));
    // A new prompt is open when the first one's time-out comes due: it must stay open.
    time->clock.advance(10s);
    ask(viewer, QStringLiteral("s2"));
    // 10 s + 80 s is 90 s after the first prompt but only 80 s after the second. The last 10 s
    // bring the second one to its own 90 s.
    time->clock.advance(80s);
    EXPECT_TRUE(host->prompting());
    EXPECT_TRUE(take().empty());
    time->clock.advance(10s);
    EXPECT_EQ(rejectReason(take()), QStringLiteral("denied"));
}

TEST_F(Approval, AllowPairsAndHandsTheRequestToANewSession)
{
    // Allowing leads to a session only with capture permission, so this test is skipped where the
    // display offers none.
    NEEDS_DISPLAY();
    Viewer viewer;
    ask(viewer, QStringLiteral("s1"));
    // Read after the request was made, so that a higher count later can only come from the answer.
    const int changesBefore = changes;
    prompt->answer(true);
    // The fake session's begin() merely counts, so an empty list means that the model itself sends
    // nothing on allowing.
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(host->prompting());

    ASSERT_EQ(host->paired().size(), 1);
    const PairedDevice& entry = host->paired().front();
    EXPECT_EQ(entry.id, viewer.id());
    EXPECT_EQ(entry.pub, QString::fromLatin1(viewer.pub().toBase64()));
    EXPECT_EQ(entry.name, QStringLiteral("Field Laptop"));
    // The stored time counts seconds from pairedEpoch. The manual clock has not moved since the
    // answer, so the value can be compared directly.
    EXPECT_DOUBLE_EQ(entry.added, time->clock.wallSeconds() - pairedEpoch);

    ASSERT_EQ(sessions.size(), 1u);
    const auto& session = *sessions[0];
    EXPECT_EQ(session.sid(), QStringLiteral("s1"));
    EXPECT_EQ(session.request.pub, viewer.pub());
    EXPECT_EQ(session.request.caps, (QSet<QString>{QStringLiteral("displays"), QStringLiteral("audio")}));
    EXPECT_EQ(session.begun, 1);
    EXPECT_EQ(host->session(), sessions[0]);
    EXPECT_EQ(host->activeViewer(), QStringLiteral("Field Laptop"));
    EXPECT_GT(changes, changesBefore);
    // Accepted requests are no longer pending.
    EXPECT_TRUE(auth(viewer, QStringLiteral("s1")).empty());
}

TEST_F(Approval, ApprovingTwiceLeavesOneEntryAndANewKeyReplacesIt)
{
    Viewer viewer;
    approve(viewer, QStringLiteral("s1"));
    time->clock.advance(5s);
    ask(viewer, QStringLiteral("s2"));
    // The key is known by now, so the suffix is gone, yet an "auth" without proof is still asked
    // about.
    EXPECT_EQ(prompt->name, QStringLiteral("Field Laptop"));
    prompt->answer(true);
    ASSERT_EQ(host->paired().size(), 1);
    const double firstAdded = host->paired().front().added;

    // The same device id with another key (a reinstalled viewer) is paired afresh.
    Viewer reinstalled;
    // deliver() would pair each viewer's id with its own key, so the messages go to handle()
    // directly to combine the old id with the new key.
    const QString sameId = viewer.id();
    host->handle(sameId, reinstalled.pub(), QJsonObject{{QStringLiteral("t"), QStringLiteral("connect")}, {QStringLiteral("sid"), QStringLiteral("s3")}});
    host->handle(sameId, reinstalled.pub(), QJsonObject{{QStringLiteral("t"), QStringLiteral("auth")}, {QStringLiteral("sid"), QStringLiteral("s3")}});
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->name, QStringLiteral("A Mac (new device)"));
    prompt->answer(true);
    ASSERT_EQ(host->paired().size(), 1);
    EXPECT_EQ(host->paired().front().pub, QString::fromLatin1(reinstalled.pub().toBase64()));
    // The clock moved 5 s between the first two approvals and not since. The new entry can only be
    // later if approving the same key again kept its first date.
    EXPECT_GT(host->paired().front().added, firstAdded);
}

TEST_F(Approval, ByeWhilePromptingWithdrawsTheRequest)
{
    Viewer viewer;
    ask(viewer, QStringLiteral("s1"));
    deliver(viewer, QJsonObject{{QStringLiteral("t"), QStringLiteral("bye")}, {QStringLiteral("sid"), QStringLiteral("s1")}});
    EXPECT_TRUE(take().empty());
    // "bye" removes the request but not the prompt, which stays taken until it is answered or
    // times out.
    EXPECT_TRUE(host->prompting());

    prompt->answer(true);
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(host->prompting());
    EXPECT_TRUE(sessions.empty());
    EXPECT_TRUE(host->paired().isEmpty());
    // The prompt is free again: the next request is asked about, not refused "busy".
    prompt.reset();
    ask(viewer, QStringLiteral("s2"));
    EXPECT_TRUE(prompt);
}

// Another device cannot withdraw a request, whether it waits for "auth" or at the prompt.
TEST_F(Approval, ByeFromAnotherDeviceLeavesTheRequestAlone)
{
    NEEDS_DISPLAY();
    Viewer viewer, other;
    const QJsonObject bye{{QStringLiteral("t"), QStringLiteral("bye")}, {QStringLiteral("sid"), QStringLiteral("s1")}};
    challenge(viewer, QStringLiteral("s1"));
    // Carries the right session id but another device's id and key, so the session id alone must
    // not be enough.
    deliver(other, bye);
    // The right id with a different key is another device too.
    host->handle(viewer.id(), other.pub(), bye);
    const auto replies = auth(viewer, QStringLiteral("s1"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body.value(QStringLiteral("t")).toString(), QStringLiteral("waiting"));

    // The same attempt again, now that the request has moved on to the prompt; the session created
    // below shows that it survived.
    deliver(other, bye);
    ASSERT_TRUE(prompt);
    prompt->answer(true);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->viewerId(), viewer.id());
}

TEST_F(Approval, AnswerAfterTheModelIsGoneDoesNothing)
{
    Viewer viewer;
    ask(viewer, QStringLiteral("s1"));
    // The copy outlives the model. Neither calling it nor reaching the 90 s time-out may touch the
    // destroyed object.
    const HostModel::Answer answer = prompt->answer;
    host.reset();
    answer(true);
    time->clock.advance(90s);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Approval, WithoutAPromptTheRequestEndsDenied)
{
    // With no hook there is nobody to answer, so the request runs into the same 90 s as an
    // unanswered prompt.
    host->onApprovalNeeded = nullptr;
    Viewer viewer;
    ask(viewer, QStringLiteral("s1"));
    time->clock.advance(90s);
    EXPECT_EQ(rejectReason(take()), QStringLiteral("denied"));
}
