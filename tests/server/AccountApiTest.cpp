// The account API: sign-in with a temporary password, password rules, refusals, sign-out.
#include "ServerFixture.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

namespace kestrow::server::test {
namespace {

class AccountApiTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        createAccount(QStringLiteral("Acme"));
        temporary = addUser(QStringLiteral("Acme"), QStringLiteral("Ann@Example.org"));
    }

    // Sends the sign-in request and returns its reply. It is not enrol(), the fixture's helper
    // that other tests use to enroll a device without this request.
    HttpReply enroll(const QJsonObject& body) { return post(apiUrl(QStringLiteral("enroll")), body); }

    DeviceIdentity device = DeviceIdentity::generate();
    QString temporary;
};

TEST_F(AccountApiTest, TemporaryPasswordMustBeChangedAtTheFirstSignIn)
{
    const QString email = QStringLiteral("ann@example.org");
    // The temporary password is right, but no new one is given: the code asks for a change instead
    // of reporting a wrong password.
    HttpReply r = enroll(enrollBody(device, email, temporary, now()));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.value("code").toString(), "must-change");
    EXPECT_EQ(r.body.value("error").toString(), "Choose a new password to finish signing in.");

    // "too short" has nine characters, one below the minimum.
    r = enroll(enrollBody(device, email, temporary, now(), QStringLiteral("too short")));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.value("code").toString(), "weak-password");
    EXPECT_EQ(r.body.value("error").toString(), "The new password must have at least 10 characters.");

    // Offering the temporary password again as the new one does not count as a change, so the
    // answer is the same as with none.
    r = enroll(enrollBody(device, email, temporary, now(), temporary));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.value("code").toString(), "must-change");

    // Ten characters are enough; the reply names the user and the account.
    r = enroll(enrollBody(device, email, temporary, now(), QStringLiteral("ten chars!")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.value("email").toString(), email);
    EXPECT_EQ(r.body.value("account").toString(), "Acme");

    // The device is enrolled: it registers without an access key.
    TestDevice connection(device, QStringLiteral("Laptop"));
    const QJsonObject registered = connection.join(wsUrl());
    EXPECT_EQ(registered.value("t").toString(), "registered");
    EXPECT_EQ(registered.value("account").toString(), "Acme");

    // From now on the new password signs in, and the temporary one no longer does.
    const DeviceIdentity second = DeviceIdentity::generate();
    // A second identity shows that the new password belongs to the user, not to the device that
    // set it.
    EXPECT_EQ(enroll(enrollBody(second, email, QStringLiteral("ten chars!"), now())).status, 200);
    r = enroll(enrollBody(second, email, temporary, now()));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.value("code").toString(), "wrong-password");

    // Only a hash is kept.
    const auto user = adminStore->userByEmail(email);
    // An ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(user);
    EXPECT_FALSE(user->mustChange);
    EXPECT_FALSE(user->passwordHash.contains(QStringLiteral("ten chars!")));
    EXPECT_TRUE(user->passwordHash.startsWith(QStringLiteral("scrypt$")));
}

TEST_F(AccountApiTest, RefusalsHaveAStatusACodeAndAText)
{
    const QString email = QStringLiteral("ann@example.org");
    // A request that would succeed as it stands; the cases built from it each spoil one thing.
    const QJsonObject good = enrollBody(device, email, temporary, now(), QStringLiteral("a good new password"));
    QJsonObject unsignedEmail = good;
    // Changed after signing, so the signature no longer covers the content. The expected
    // bad-signature, rather than wrong-password, also shows that the signature is checked before
    // the user is looked up.
    unsignedEmail.insert("email", QStringLiteral("bob@example.org"));
    QJsonObject fractionalTs = good;
    // This too alters a signed body, yet bad-request is expected: the form of ts is checked before
    // the signature.
    fractionalTs.insert("ts", double(now()) + 0.5);

    struct Case {
        const char* what;
        QByteArray body;
        // Whether the X-Kestrow header is sent.
        bool header;
        int status;
        const char* code;
    };
    auto json = [](const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };
    // The two 301 s cases lie just outside the time window on either side. A wrong password and an
    // unknown user get the same status and code, so these do not tell whether an address exists.
    const std::vector<Case> cases = {
        {"without X-Kestrow", json(good), false, 400, "bad-request"},
        {"a body that is not JSON", "email=ann", true, 400, "bad-request"},
        {"a JSON array", "[]", true, 400, "bad-request"},
        {"ts with a fraction", json(fractionalTs), true, 400, "bad-request"},
        {"ts 301 s behind",
         json(enrollBody(device, email, temporary, now() - 301, QStringLiteral("a good new password"))), true, 400,
         "stale-request"},
        {"ts 301 s ahead",
         json(enrollBody(device, email, temporary, now() + 301, QStringLiteral("a good new password"))), true, 400,
         "stale-request"},
        {"a signature over another e-mail", json(unsignedEmail), true, 400, "bad-signature"},
        {"a wrong password", json(enrollBody(device, email, QStringLiteral("not the password"), now())), true, 403,
         "wrong-password"},
        {"an unknown user", json(enrollBody(device, QStringLiteral("eve@example.org"), temporary, now())), true, 403,
         "wrong-password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply r = post(apiUrl(QStringLiteral("enroll")), c.body, c.header);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.value("code").toString(), c.code);
        EXPECT_FALSE(r.body.value("error").toString().isEmpty());
    }

    // 299 s off is still inside the window; the e-mail is looked up trimmed and in lower case.
    const QString typed = QStringLiteral("ANN@example.ORG");
    // Has to come after the cases: it uses up the temporary password, and its success shows that
    // none of the refusals changed the user.
    EXPECT_EQ(enroll(enrollBody(device, typed, temporary, now() - 299, QStringLiteral("a good new password"))).status,
              200);

    ASSERT_TRUE(admin->setSuspended(QStringLiteral("Acme"), true));
    // Signs in with the password just set, so the suspension is the only reason left to refuse. No
    // tick() is needed: a sign-in meets the change at once.
    const HttpReply suspended = enroll(enrollBody(device, email, QStringLiteral("a good new password"), now()));
    EXPECT_EQ(suspended.status, 403);
    EXPECT_EQ(suspended.body.value("code").toString(), "account-suspended");

    // Header and body are as for a good sign-in, so only the path can cause the 404.
    EXPECT_EQ(post(QUrl(QStringLiteral("http://127.0.0.1:%1/api/other").arg(server->port())), good).status, 404);
}

TEST_F(AccountApiTest, UnenrolRefusesTheLiveConnection)
{
    enrol(device, QStringLiteral("Acme"), QStringLiteral("bob@example.org"));
    TestDevice connection(device, QStringLiteral("Laptop"));
    ASSERT_EQ(connection.join(wsUrl()).value("t").toString(), "registered");
    // Takes in whatever follows registration, so that the empty result further down can only mean
    // the refused requests sent nothing.
    connection.drainUntilPong();

    // A request outside the time window changes nothing.
    EXPECT_EQ(post(apiUrl(QStringLiteral("unenroll")), unenrollBody(device, now() - 400)).status, 400);
    // Nor does one signed by another device.
    QJsonObject forged = unenrollBody(DeviceIdentity::generate(), now());
    // Names the real device's public key while the signature was made with another key, so the two
    // do not match.
    forged.insert("pub", QString::fromLatin1(device.pub().toBase64()));
    EXPECT_EQ(post(apiUrl(QStringLiteral("unenroll")), forged).status, 400);
    EXPECT_TRUE(connection.drainUntilPong().empty());

    EXPECT_EQ(post(apiUrl(QStringLiteral("unenroll")), unenrollBody(device, now())).status, 200);
    // The error is sent before the connection closes, so it is read first. Afterwards the device
    // cannot register again without an access key.
    EXPECT_EQ(connection.expect("error").value("error").toString(), "not-signed-in");
    EXPECT_TRUE(connection.waitClosed());
    EXPECT_EQ(connection.join(wsUrl()).value("error").toString(), "not-signed-in");
}

TEST_F(AccountApiTest, AClientThatHangsUpDuringThePasswordCheckHurtsNobody)
{
    // Posts directly instead of through the fixture's post(), which returns only with a finished
    // reply and leaves no chance to abort.
    QNetworkAccessManager manager;
    QNetworkRequest request(apiUrl(QStringLiteral("enroll")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("X-Kestrow", "1");
    // No new password is included, so a check that completes after the abort leaves the user as it
    // was.
    const QByteArray body = QJsonDocument(enrollBody(device, QStringLiteral("ann@example.org"), temporary, now()))
                                .toJson(QJsonDocument::Compact);
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
        QTest::qWait(50); // sent, and the check has begun
        reply->abort();
    }
    // The checks still finish and the server goes on answering.
    const HttpReply r = enroll(enrollBody(device, QStringLiteral("ann@example.org"), temporary, now()));
    // Getting must-change takes the right temporary password, so this check ran to its end.
    EXPECT_EQ(r.body.value("code").toString(), "must-change");
}

} // namespace
} // namespace kestrow::server::test
