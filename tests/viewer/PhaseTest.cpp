// The session flow against a scripted host: approval, the password sheet, stored keys, every
// refusal, the host's "bye", stale answers and the watchdogs with their back-off.
#include "ViewerFixture.h"

#include "core/KestrowCrypto.h"
#include "viewer/PasswordSheet.h"
#include "viewer/ViewerWindow.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QLineEdit>

namespace kestrow::test {
namespace {

using namespace std::chrono_literals;
using Phase = ViewerSession::Phase;

// Adds what the password tests share: the proof that a given key must yield for the current
// challenge, a fixed salt, and the name of the secrets entry that belongs to this host.
class PhaseTest : public ViewerFixture {
protected:
    QString banner() { return session().window().bannerText(); }
    // The proof covers the nonce and both public keys, the viewer's first and the host's second,
    // so a proof made for another challenge or another host does not match.
    QString proofFor(const QByteArray& key)
    {
        return QString::fromLatin1(
            crypto::unattendedProof(key, nonce, core->identity().pub(), host->identity.pub()).toBase64());
    }
    // 16 bytes, the length the viewer expects in front of a stored key.
    const QByteArray salt = QByteArray(16, 's');
    QString account() const { return QStringLiteral("pw-") + host->identity.id(); }
};

// The challenge here is made without a salt. The viewer then answers with an auth that has no
// proof and waits for approval, where a salt would lead to a stored key or the password sheet.
TEST_F(PhaseTest, ApprovalShowsTheCodeBothSidesCompute)
{
    goOnline();
    open();
    const QJsonObject connect = next("connect");
    EXPECT_EQ(connect.value("name").toString(), QStringLiteral("Field Laptop"));
    EXPECT_EQ(connect.value("caps").toArray(), (QJsonArray{"displays", "audio"}));
    EXPECT_EQ(connect.value("sid").toString(), session().sid());
    // Equal to its own upper-case form, so the id holds no lower-case letters.
    EXPECT_EQ(session().sid(), session().sid().toUpper());
    EXPECT_EQ(banner(), QStringLiteral("Connecting to Studio Desk…"));

    challenge();
    const QJsonObject auth = next("auth");
    EXPECT_FALSE(auth.contains("proof"));
    reply(QJsonObject{{"t", "waiting"}});
    ASSERT_TRUE(reaches(Phase::waiting));
    // Worked out here from the two public keys and the nonce, so the banner can match only if the
    // viewer used the same three values in the same order.
    const QString code = crypto::pairingCode(core->identity().pub(), host->identity.pub(), nonce);
    EXPECT_EQ(banner(), QStringLiteral("Waiting for someone at Studio Desk to click Allow.\nThe code on both screens should be  ") + code);
    // Approval has no time limit on this side.
    advance(300s);
    // 300 s is longer than both the 20 s and the 120 s watchdog, so neither may still be running
    // once the host has said "waiting".
    EXPECT_EQ(session().phase(), Phase::waiting);
    EXPECT_FALSE(got("connect"));
}

// The sid tells attempts apart. Replies that carry the first attempt's sid must not touch the
// second one, even though they come from the right host.
TEST_F(PhaseTest, AnswersToAnEarlierAttemptAreIgnored)
{
    goOnline();
    open();
    const QString first = next("connect").value("sid").toString();
    reply(QJsonObject{{"t", "reject"}, {"reason", "busy"}});
    ASSERT_TRUE(reaches(Phase::reconnecting));
    advance(1s);
    const QString second = next("connect").value("sid").toString();
    EXPECT_NE(first, second);
    // Either message would show if it were taken: "waiting" would move the phase to waiting, and
    // "denied" would end in stopped.
    reply(QJsonObject{{"t", "waiting"}, {"sid", first}});
    reply(QJsonObject{{"t", "reject"}, {"reason", "denied"}, {"sid", first}});
    settle();
    EXPECT_EQ(session().phase(), Phase::connecting);
    // A challenge whose nonce is not Base64 is ignored too; the watchdog then retries.
    reply(QJsonObject{{"t", "challenge"}, {"nonce", "not base64 !"}});
    EXPECT_FALSE(got("auth"));
    // Had the challenge been taken, the wait after the auth would be 120 s. That 20 s are enough
    // shows the watchdog of the unanswered "connect" was left running.
    advance(20s);
    EXPECT_EQ(session().phase(), Phase::reconnecting);
    EXPECT_EQ(banner(), QStringLiteral("Still trying to reach Studio Desk…"));
}

// The sheet does not answer the challenge that opened it. Choosing connect starts a new attempt,
// and the key derived from the typed text answers the challenge of that one.
TEST_F(PhaseTest, TypedPasswordIsUsedThenAskedAgainWhenWrong)
{
    goOnline();
    open();
    next("connect");
    challenge(salt);
    ASSERT_TRUE(reaches(Phase::password));
    EXPECT_EQ(banner(), QStringLiteral("Enter the unattended-access password for Studio Desk."));
    PasswordSheet* sheet = session().passwordSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->field()->setText(QStringLiteral("correct horse"));
    sheet->choose(PasswordSheet::Answer::connect);
    EXPECT_EQ(banner(), QStringLiteral("Checking password…"));

    // The derived key answers the next attempt's challenge.
    next("connect");
    challenge(salt);
    const QJsonObject auth = next("auth");
    EXPECT_EQ(auth.value("proof").toString(), proofFor(crypto::passwordKey(QStringLiteral("correct horse"), salt)));
    // Nothing is stored yet: the key goes into the secrets only once a link has come up, so a
    // wrong password leaves no entry behind.
    EXPECT_FALSE(core->env().secrets().get(account()).has_value());

    reply(QJsonObject{{"t", "reject"}, {"reason", "bad-password"}});
    ASSERT_TRUE(reaches(Phase::password));
    EXPECT_EQ(banner(), QStringLiteral("That password was not accepted."));
    // The new attempt starts by itself a moment after the refusal; its challenge brings the sheet
    // back.
    advance(300ms);
    next("connect");
    challenge(salt);
    ASSERT_TRUE(reaches(Phase::password));
    ASSERT_NE(session().passwordSheet(), nullptr);
    // The refused key is dropped. Were it kept, it would fit this same salt and be sent again
    // without asking.
    EXPECT_FALSE(got("auth"));
}

TEST_F(PhaseTest, StoredKeyIsUsedOnlyWhenItFitsTheSalt)
{
    const QByteArray key(32, 'k');
    // An entry is the 16-byte salt followed by the 32-byte key, 48 bytes in all. The second case
    // has the right length but another salt; the third is 16 + 31 = 47 bytes. Both must count as
    // no key at all and lead to the sheet.
    struct Case {
        const char* name;
        QByteArray stored;
        bool used;
    } cases[] = {
        {"matching salt", salt + key, true},
        {"other salt", QByteArray(16, 'x') + key, false},
        {"47 bytes", salt + key.left(31), false},
    };
    goOnline();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core->env().secrets().set(account(), c.stored);
        open();
        next("connect");
        challenge(salt);
        if (c.used) {
            EXPECT_EQ(next("auth").value("proof").toString(), proofFor(key));
            EXPECT_EQ(session().phase(), Phase::connecting);
        } else {
            EXPECT_TRUE(reaches(Phase::password));
            EXPECT_FALSE(got("auth"));
        }
        // Each round closes its session, so the next one opens afresh and reads the entry just
        // written.
        session().window().close();
        EXPECT_FALSE(next("bye").isEmpty());
        QCoreApplication::processEvents();
    }
}

// The choice outlives the attempt it was made in: the next challenge has the same salt, yet is
// answered without a proof and without showing the sheet again.
TEST_F(PhaseTest, AskAtTheHostInsteadRequestsApproval)
{
    goOnline();
    open();
    next("connect");
    challenge(salt);
    ASSERT_TRUE(reaches(Phase::password));
    session().passwordSheet()->choose(PasswordSheet::Answer::askAtHost);
    next("connect");
    challenge(salt);
    EXPECT_FALSE(next("auth").contains("proof"));
}

TEST_F(PhaseTest, FinalRefusalsStopWithTheirText)
{
    // The reason is what the host sends; the text is the part of the banner before the closing
    // line that all final refusals share.
    const struct {
        const char* reason;
        const char* text;
    } cases[] = {
        {"locked", "Too many wrong passwords. Studio Desk is refusing password sign-in for 10 minutes."},
        {"denied", "The request was declined at Studio Desk."},
        {"no-screen-permission", "Studio Desk has not been given Screen Recording permission yet. Turn it on in "
                                 "Kestrow Host settings on that Mac."},
        {"not-accepting", "Studio Desk is not accepting connections right now. Turn on “Let this computer be "
                          "controlled” in Kestrow on that computer."},
    };
    goOnline();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        open();
        next("connect");
        reply(QJsonObject{{"t", "reject"}, {"reason", c.reason}});
        ASSERT_TRUE(reaches(Phase::stopped));
        EXPECT_EQ(banner(), QString::fromUtf8(c.text) + QStringLiteral("\nClose this window and connect again to retry."));
        // 60 s is more than the 20 s watchdog and the longest back-off of 10 s together, so a
        // retry that was merely late would show up here.
        advance(60s);
        EXPECT_FALSE(got("connect"));
        session().window().close();
        next("bye");
    }
}

// The stored key fits the salt, so the first auth goes out without a sheet. The refusal must
// remove the entry, or the next attempt would offer the same key again.
TEST_F(PhaseTest, UnattendedOffForgetsTheKeyAndAsksForApproval)
{
    goOnline();
    core->env().secrets().set(account(), salt + QByteArray(32, 'k'));
    open();
    next("connect");
    challenge(salt);
    next("auth");
    reply(QJsonObject{{"t", "reject"}, {"reason", "unattended-off"}});
    next("connect");
    EXPECT_FALSE(core->env().secrets().get(account()).has_value());
    challenge(salt);
    // The challenge still carries the salt, but the viewer now asks for approval instead of a
    // password.
    EXPECT_FALSE(next("auth").contains("proof"));
}

TEST_F(PhaseTest, HostByeRetriesOnlyWhileConnectingOrLive)
{
    goOnline();
    open();
    next("connect");
    challenge();
    next("auth");
    reply(QJsonObject{{"t", "waiting"}});
    ASSERT_TRUE(reaches(Phase::waiting));
    reply(QJsonObject{{"t", "bye"}});
    settle();
    // While someone may still click Allow, a "bye" changes nothing; a retry here would throw away
    // the request the host is showing.
    EXPECT_EQ(session().phase(), Phase::waiting);

    // A new attempt (the signaling client came back) is in "connecting": there "bye" retries.
    session().begin();
    next("connect");
    reply(QJsonObject{{"t", "bye"}});
    ASSERT_TRUE(reaches(Phase::reconnecting));
    EXPECT_EQ(banner(), QStringLiteral("Studio Desk ended the session. Reconnecting…"));
    advance(1s);
    EXPECT_FALSE(next("connect").isEmpty());
}

TEST_F(PhaseTest, WatchdogsRetryWithBackOff)
{
    goOnline();
    open();
    next("connect");
    // No answer to "connect": 20 s, then retries after 1, 2, 4, 8, 10, 10 s.
    for (int delay : {1, 2, 4, 8, 10, 10}) {
        // In each round 20 s pass without an answer, then the back-off runs. For a delay of 4,
        // nothing may be sent in the first 3 s and "connect" must come with the fourth. For a
        // delay of 1 the first step is 0 s long.
        SCOPED_TRACE(delay);
        advance(20s);
        ASSERT_EQ(session().phase(), Phase::reconnecting);
        advance(std::chrono::seconds(delay) - 1s);
        EXPECT_FALSE(got("connect"));
        advance(1s);
        EXPECT_FALSE(next("connect").isEmpty());
    }
    // After an approval request the watchdog waits 120 s.
    challenge();
    next("auth");
    // Sending the auth replaces the 20 s limit with 120 s: at 119 s the attempt still stands, and
    // one second more ends it.
    advance(119s);
    EXPECT_EQ(session().phase(), Phase::connecting);
    advance(1s);
    EXPECT_EQ(session().phase(), Phase::reconnecting);
}

// Without signaling the session only waits. Going online starts the attempt without a further
// call, while a host that has left is reported as offline and retried.
TEST_F(PhaseTest, UnreachableHostRetriesAndOfflineSignalingWaits)
{
    open();
    EXPECT_EQ(banner(), QStringLiteral("Waiting for the connection to the Kestrow server…"));
    goOnline();
    // Coming online starts the attempt; the host is gone by then.
    next("connect");
    // The viewer stays online and only the host goes, so the next "connect" cannot be delivered.
    host->signaling.stop();
    session().begin();
    ASSERT_TRUE(reaches(Phase::reconnecting));
    EXPECT_EQ(banner(), QStringLiteral("Studio Desk is offline. Trying again…"));
}

TEST_F(PhaseTest, ClosingTheWindowSaysByeAndForgetsTheSession)
{
    goOnline();
    open();
    next("connect");
    challenge(salt);
    ASSERT_TRUE(reaches(Phase::password));
    // Read before closing, because the session is gone from the model afterwards.
    const QString sid = session().sid();
    session().window().close();
    EXPECT_EQ(next("bye").value("sid").toString(), sid);
    EXPECT_TRUE(model->sessions().empty());
}

} // namespace
} // namespace kestrow::test
