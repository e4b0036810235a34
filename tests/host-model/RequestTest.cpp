// "connect" and the challenge: who is answered, what is kept pending, what the challenge offers.
#include "HostFixture.h"
#include "core/Utf8.h"

#include <QJsonDocument>

using namespace kestrow;
using namespace kestrow::test;
using namespace std::chrono_literals;

namespace {

// Plays viewers that send "connect" and then "auth" to the host model, and checks which replies
// and prompts come back. A connect that is accepted leaves a pending request under its sid and is
// answered with a challenge; the auth must then match that request. Where a message should be
// ignored, the test checks that no reply was produced. The first test starts with control switched
// off to see the refusal; the others switch it on before anything else. Time is a clock the tests
// move by hand, so the 120-second limit needs no waiting.
const QString sid1 = QStringLiteral("5f0c1d7e-2a44-4c1b-9e36-0a8d2c7b6f10");

class Requests : public HostFixture {};

} // namespace

TEST_F(Requests, NotAcceptingIsRefusedAndNothingIsKept)
{
    Viewer viewer;
    const auto replies = connect(viewer, sid1);
    EXPECT_EQ(rejectReason(replies), QStringLiteral("not-accepting"));
    EXPECT_EQ(replies[0].body.value(QStringLiteral("sid")).toString(), sid1);

    // No pending request: the "auth" that would follow is ignored.
    host->setAllowControl(true);
    // Control is on by now, so the silence comes from the missing request and not from the switch.
    EXPECT_TRUE(auth(viewer, sid1).empty());
    EXPECT_FALSE(host->prompting());
}

TEST_F(Requests, ChallengeCarriesAFreshNonceAndThisHostsName)
{
    host->setAllowControl(true);
    Viewer viewer;
    const QJsonObject first = challenge(viewer, sid1);
    EXPECT_EQ(first.value(QStringLiteral("sid")).toString(), sid1);
    EXPECT_EQ(first.value(QStringLiteral("name")).toString(), QStringLiteral("Studio Desk"));
    EXPECT_EQ(first.value(QStringLiteral("paired")), QJsonValue(false));
    EXPECT_EQ(first.value(QStringLiteral("unattended")), QJsonValue(false));
    EXPECT_FALSE(first.contains(QStringLiteral("salt")));
    // The nonce travels as base64: 24 bytes make 32 characters. Decoding can fail, so the result
    // is asserted before it is dereferenced.
    const auto nonce = decodeBase64(first.value(QStringLiteral("nonce")).toString());
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->size(), 24);

    // The same sid again replaces the request with a new nonce.
    const QJsonObject second = challenge(viewer, sid1);
    EXPECT_NE(second.value(QStringLiteral("nonce")), first.value(QStringLiteral("nonce")));
}

TEST_F(Requests, BodiesWithoutTypeOrSidOrWithALongSidAreIgnored)
{
    host->setAllowControl(true);
    Viewer viewer;
    // Each body has a single defect: no type, no sid, a numeric type, a numeric sid, a sid of 65
    // characters, or a type other than "connect".
    const QJsonObject cases[] = {
        {{QStringLiteral("sid"), sid1}},
        {{QStringLiteral("t"), QStringLiteral("connect")}},
        {{QStringLiteral("t"), 7}, {QStringLiteral("sid"), sid1}},
        {{QStringLiteral("t"), QStringLiteral("connect")}, {QStringLiteral("sid"), 12}},
        {{QStringLiteral("t"), QStringLiteral("connect")}, {QStringLiteral("sid"), QString(65, QLatin1Char('s'))}},
        {{QStringLiteral("t"), QStringLiteral("offer")}, {QStringLiteral("sid"), sid1}},
    };
    for (const QJsonObject& body : cases) {
        deliver(viewer, body);
        EXPECT_TRUE(take().empty()) << QJsonDocument(body).toJson().constData();
    }
    // 64 characters are a sid; so are 64 characters that take more than 64 UTF-16 units.
    EXPECT_EQ(connect(viewer, QString(64, QLatin1Char('s'))).size(), 1u);
    // The combining accent joins the last letter: 65 UTF-16 units, but still 64 characters.
    EXPECT_EQ(connect(viewer, QString(64, QChar(0x00e9)) + QString(QChar(0x0301))).size(), 1u);
    QString flags;
    // Sixty-four flags come to 256 UTF-16 units and 128 code points, yet count as 64 characters. A
    // limit on units or code points would turn this sid away.
    for (int i = 0; i < 64; ++i)
        flags += QString::fromUtf8("\xf0\x9f\x87\xa8\xf0\x9f\x87\xad"); // one flag: four UTF-16 units
    EXPECT_EQ(connect(viewer, flags).size(), 1u);
    // One plain letter more makes 65 characters, and the request is dropped without a refusal.
    EXPECT_TRUE(connect(viewer, flags + QLatin1Char('x')).empty());
}

TEST_F(Requests, NamesDefaultAndAreCutToSixtyFourCharacters)
{
    host->setAllowControl(true);
    // What the connect carries as "name", and the name expected in the prompt and in the paired
    // list.
    struct Case {
        QJsonValue name;
        QString shown;
    };
    const QString long100 = QString(100, QLatin1Char('n'));
    // Each of the 70 letters becomes a letter plus a combining accent, two UTF-16 units. The cut
    // after 64 characters therefore falls at unit 128; a cut at unit 64 would keep only 32
    // letters.
    const QString accents = QString(70, QLatin1Char('e')).replace(QLatin1String("e"), QString::fromUtf8("e\xcc\x81"));
    const Case cases[] = {
        {QJsonValue(QJsonValue::Undefined), QStringLiteral("A Mac")},
        {QJsonValue(42), QStringLiteral("A Mac")},
        {QJsonValue(QStringLiteral("Field Laptop")), QStringLiteral("Field Laptop")},
        {QJsonValue(long100), long100.left(64)},
        // Sixty-four letters, each with its combining accent kept.
        {QJsonValue(accents), accents.left(128)},
    };
    int n = 0;
    // A new viewer each round keeps the device unpaired, which is why the prompt adds "(new
    // device)". The suffix belongs to the prompt only and is not part of the stored name.
    for (const Case& c : cases) {
        Viewer viewer;
        const QString sid = QStringLiteral("name-") + QString::number(n++);
        QJsonObject fields;
        // An undefined value stands for a connect that has no "name" field at all.
        if (!c.name.isUndefined())
            fields[QStringLiteral("name")] = c.name;
        connect(viewer, sid, fields);
        auth(viewer, sid);
        ASSERT_TRUE(prompt) << c.shown.toStdString();
        EXPECT_EQ(prompt->name, c.shown + QStringLiteral(" (new device)"));
        prompt->answer(true); // pairs, so the stored name is visible
        // Cleared so that the next round's check can pass only on a prompt of its own.
        prompt.reset();
        ASSERT_FALSE(host->paired().isEmpty());
        EXPECT_EQ(host->paired().back().name, c.shown);
    }
}

TEST_F(Requests, AtMostEightPendingUntilTheOldestIsPrunedAfter120Seconds)
{
    host->setAllowControl(true);
    Viewer viewer;
    // "sid-0" arrives at 0 s and "sid-7" at 7 s; after the loop the clock stands at 8 s.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(connect(viewer, QStringLiteral("sid-%1").arg(i)).size(), 1u);
        time->clock.advance(1s);
    }
    // Eight requests younger than 120 s: the ninth gets no answer at all.
    EXPECT_TRUE(connect(viewer, QStringLiteral("sid-8")).empty());
    // The unanswered connect was not stored either, so its auth finds nothing.
    EXPECT_TRUE(auth(viewer, QStringLiteral("sid-8")).empty());

    // The oldest arrived at 0 s; at 119.999 s it is still young.
    time->clock.advance(119'999ms - 8s);
    EXPECT_TRUE(connect(viewer, QStringLiteral("sid-9")).empty());
    time->clock.advance(1ms);
    // At exactly 120 s the oldest request has expired. Its removal leaves seven, and this connect
    // becomes the eighth.
    EXPECT_EQ(connect(viewer, QStringLiteral("sid-9")).size(), 1u);

    // Only the oldest went: "sid-1", 119 s old, still answers with a prompt.
    EXPECT_TRUE(auth(viewer, QStringLiteral("sid-0")).empty());
    const auto replies = auth(viewer, QStringLiteral("sid-1"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body.value(QStringLiteral("t")).toString(), QStringLiteral("waiting"));
}

TEST_F(Requests, AuthFromAnotherDeviceOrKeyIsIgnored)
{
    host->setAllowControl(true);
    Viewer viewer, other;
    challenge(viewer, sid1);
    EXPECT_TRUE(auth(other, sid1).empty());
    // The right id with a different key.
    host->handle(viewer.id(), other.pub(), QJsonObject{{QStringLiteral("t"), QStringLiteral("auth")}, {QStringLiteral("sid"), sid1}});
    // The id and the key must both be those of the device that sent the connect; a matching id
    // alone is not enough.
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(host->prompting());
    // The request itself is untouched.
    const auto replies = auth(viewer, sid1);
    // Neither stray auth used up the request, so the rightful viewer can still go on.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body.value(QStringLiteral("t")).toString(), QStringLiteral("waiting"));
}

// Unattended access is offered to paired viewers only, and only with a key and the switch on.
TEST_F(Requests, UnattendedAndSaltOnlyForPairedViewers)
{
    host->setAllowControl(true);
    Viewer paired, stranger;
    approve(paired, QStringLiteral("pairing"));
    host->endSession(QStringLiteral("ended here"));

    struct Case {
        const char* what;
        bool password;
        bool unattendedOn;
        const Viewer* viewer;
        bool offered;
    };
    // The first row meets all three conditions; each later row takes away one of them: the switch,
    // the password or the pairing.
    const Case cases[] = {
        {"paired, password, on", true, true, &paired, true},
        {"paired, password, off", true, false, &paired, false},
        {"paired, no password", false, true, &paired, false},
        {"stranger, password, on", true, true, &stranger, false},
    };
    for (const Case& c : cases) {
        if (c.password)
            host->setPassword(QStringLiteral("correct horse"));
        else
            host->clearPassword();
        // Must come after setPassword, which turns unattended access on by itself and would undo
        // an "off" set earlier. In the row without a password, switching on has no effect.
        host->setUnattended(c.unattendedOn);
        const QJsonObject body = challenge(*c.viewer, QStringLiteral("offer-check"));
        EXPECT_EQ(body.value(QStringLiteral("paired")).toBool(), c.viewer == &paired) << c.what;
        EXPECT_EQ(body.value(QStringLiteral("unattended")).toBool(), c.offered) << c.what;
        EXPECT_EQ(body.contains(QStringLiteral("salt")), c.offered) << c.what;
        if (c.offered) {
            const auto salt = decodeBase64(body.value(QStringLiteral("salt")).toString());
            // The salt offered has to be the stored one: the stored key was derived with it, so
            // another salt would give the viewer a different key.
            EXPECT_EQ(salt, core->env().secrets().get(QStringLiteral("unattendedSalt"))) << c.what;
            EXPECT_EQ(salt->size(), 16) << c.what;
        }
    }
}

// Unattended taken as stored although its key has gone: the offer is withheld.
TEST_F(Requests, MissingSaltWithholdsTheOffer)
{
    host->setAllowControl(true);
    Viewer paired;
    approve(paired, QStringLiteral("pairing"));
    host->setPassword(QStringLiteral("correct horse"));
    // Removed straight from the store, behind the model's back, while the setting stays on.
    core->env().secrets().remove(QStringLiteral("unattendedSalt"));
    const QJsonObject body = challenge(paired, sid1);
    EXPECT_TRUE(host->unattended());
    // The challenge still goes out, only without the offer, so the viewer can be let in by the
    // prompt.
    EXPECT_EQ(body.value(QStringLiteral("unattended")), QJsonValue(false));
    EXPECT_FALSE(body.contains(QStringLiteral("salt")));
}
