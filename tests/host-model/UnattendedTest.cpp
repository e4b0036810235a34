// Unattended proofs: acceptance, wrong passwords, the lockout and its end.
#include "HostFixture.h"
#include "core/KestrowCrypto.h"
#include "core/Utf8.h"

using namespace kestrow;
using namespace kestrow::test;
using namespace std::chrono_literals;

namespace {

const QString password = QStringLiteral("correct horse battery");

class Unattended : public HostFixture {
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        host->setAllowControl(true);
        approve(viewer, QStringLiteral("pairing"));
        host->endSession(QStringLiteral("ended here"));
        sessions.clear();
        host->setPassword(password);
        const auto salt = core->env().secrets().get(QStringLiteral("unattendedSalt"));
        ASSERT_TRUE(salt);
        key = crypto::passwordKey(password, *salt);
    }

    // One request answered with the right proof, or with a wrong one; returns the replies.
    std::vector<Sent> tryProof(bool right, const QString& sid = QStringLiteral("unattended"))
    {
        const QJsonObject body = challenge(viewer, sid);
        const QByteArray useKey = right ? key : crypto::random(32);
        return auth(viewer, sid, proof(useKey, body, viewer));
    }

    Viewer viewer;
    QByteArray key;
};

QString wrongLine(int n)
{
    return QStringLiteral("host: wrong unattended password from Field Laptop (%1 of 5)").arg(n);
}

} // namespace

TEST_F(Unattended, RightProofAcceptsWithoutPrompt)
{
    NEEDS_DISPLAY();
    const auto replies = tryProof(true);
    EXPECT_TRUE(replies.empty());
    EXPECT_FALSE(prompt);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->sid(), QStringLiteral("unattended"));
    EXPECT_EQ(sessions[0]->request.viewerId, viewer.id());
    EXPECT_EQ(sessions[0]->begun, 1);
    EXPECT_EQ(host->activeViewer(), QStringLiteral("Field Laptop"));
}

TEST_F(Unattended, FiveWrongProofsThenLockedUntilTenMinutesAfterTheLast)
{
    NEEDS_DISPLAY();
    StderrCapture log;
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(rejectReason(tryProof(false)), QStringLiteral("bad-password")) << n;
        time->clock.advance(10s);
    }
    for (int n = 1; n <= 5; ++n)
        EXPECT_TRUE(log.text().contains(wrongLine(n))) << n;
    EXPECT_FALSE(log.text().contains(wrongLine(6)));

    // Locked: the proof is not even looked at, right or wrong.
    EXPECT_EQ(rejectReason(tryProof(true)), QStringLiteral("locked"));
    EXPECT_EQ(rejectReason(tryProof(false)), QStringLiteral("locked"));
    EXPECT_FALSE(log.text().contains(wrongLine(6)));

    // The last wrong proof was at 40 s; at exactly 640 s it is not yet more than 600 s ago.
    time->clock.advance(640s - 50s);
    EXPECT_EQ(rejectReason(tryProof(true)), QStringLiteral("locked"));
    time->clock.advance(1ms);
    EXPECT_TRUE(tryProof(true).empty());
    EXPECT_EQ(sessions.size(), 1u);

    // The right proof cleared the count: the next wrong one is the first again.
    EXPECT_EQ(rejectReason(tryProof(false)), QStringLiteral("bad-password"));
    EXPECT_EQ(log.text().count(wrongLine(1)), 2);
}

TEST_F(Unattended, RightProofBeforeTheFifthClearsTheCount)
{
    NEEDS_DISPLAY();
    StderrCapture log;
    for (int n = 1; n <= 4; ++n)
        tryProof(false);
    EXPECT_TRUE(tryProof(true).empty());
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(rejectReason(tryProof(false)), QStringLiteral("bad-password")) << n;
    EXPECT_EQ(log.text().count(wrongLine(4)), 2);
}

TEST_F(Unattended, ProofsThatCannotBeUsed)
{
    Viewer stranger;
    // Not paired: no unattended access, whatever the proof.
    QJsonObject body = challenge(stranger, QStringLiteral("s1"));
    EXPECT_EQ(rejectReason(auth(stranger, QStringLiteral("s1"), proof(key, body, stranger))), QStringLiteral("unattended-off"));

    // Switched off, or no key stored.
    host->setUnattended(false);
    EXPECT_EQ(rejectReason(tryProof(true)), QStringLiteral("unattended-off"));
    host->clearPassword();
    EXPECT_EQ(rejectReason(tryProof(true)), QStringLiteral("unattended-off"));
    EXPECT_TRUE(sessions.empty());
}

TEST_F(Unattended, LockoutOutlivesUnpairing)
{
    for (int n = 1; n <= 5; ++n)
        tryProof(false);
    host->unpair(host->paired().front());
    EXPECT_EQ(rejectReason(tryProof(false)), QStringLiteral("locked"));
    time->clock.advance(601s);
    EXPECT_EQ(rejectReason(tryProof(false)), QStringLiteral("unattended-off"));
}

TEST_F(Unattended, ProofThatIsNotBase64AsksForApproval)
{
    for (const QString& notBase64 : {QStringLiteral("not base64!"), QStringLiteral("abc"), QStringLiteral("YQ=")}) {
        challenge(viewer, QStringLiteral("s1"));
        const auto replies = auth(viewer, QStringLiteral("s1"), notBase64);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body.value(QStringLiteral("t")).toString(), QStringLiteral("waiting"));
        ASSERT_TRUE(prompt);
        // Known to this host: no "new device" mark.
        EXPECT_EQ(prompt->name, QStringLiteral("Field Laptop"));
        prompt->answer(false);
        prompt.reset();
        take();
    }
    // A proof that is not a string at all asks as well.
    challenge(viewer, QStringLiteral("s2"));
    deliver(viewer, QJsonObject{{QStringLiteral("t"), QStringLiteral("auth")}, {QStringLiteral("sid"), QStringLiteral("s2")}, {QStringLiteral("proof"), 5}});
    EXPECT_TRUE(prompt);
}

TEST_F(Unattended, WrongPasswordLineShowsTheViewersNameAsItIs)
{
    StderrCapture log;
    const QString name = QStringLiteral("Lab %2 of %1 Mac");
    QJsonObject fields = defaultConnect();
    fields[QStringLiteral("name")] = name;
    const auto replies = connect(viewer, QStringLiteral("odd-name"), fields);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(rejectReason(auth(viewer, QStringLiteral("odd-name"), proof(crypto::random(32), replies[0].body, viewer))),
              QStringLiteral("bad-password"));
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: wrong unattended password from Lab %2 of %1 Mac (1 of 5)\n")))
        << log.text().toStdString();
}
