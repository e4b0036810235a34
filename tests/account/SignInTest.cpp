// Joining and leaving an account against the real server on loopback.
#include "account/AppCore.h"

#include "ServerFixture.h"
#include "TempHome.h"
#include "Waiting.h"

#include "core/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

using namespace kestrow;
using kestrow::test::waitFor;
using Kind = SignalingClient::State::Kind;

namespace {

// Ends in the same word as the fixture's profile, so the tests open the stores that the core uses.
const QString suite = QStringLiteral("com.marlix.kestrow.app.signintest");

// Gives each test a running server with one account and a core pointed at it but not yet
// connected. Tests then change the server address where they need a different answer.
class SignIn : public server::test::ServerFixture {
protected:
    void SetUp() override
    {
        // The base class goes first, because createAccount() and wsUrl() rely on the server it
        // prepares.
        ServerFixture::SetUp();
        createAccount(QStringLiteral("Studio B"));
        core = std::make_unique<AppCore>();
        core->setServerURL(wsUrl().toString());
    }

    // A sign-in runs its password check on the server's worker: wait for the answer.
    void signInAndWait(const QString& email, const QString& password, const QString& newPassword = {})
    {
        core->signIn(email, password, newPassword);
        // Either the request is under way or the form was refused with a text. Without this check
        // a signIn() that did nothing would pass the wait below at once. A failed ASSERT leaves
        // only this helper, so the calling test still runs on.
        ASSERT_TRUE(core->signingIn() || !core->lastError().isEmpty());
        ASSERT_TRUE(waitFor([&] { return !core->signingIn(); }, 30000));
    }

    // Searches the whole log of the test so far, so a match may come from an earlier step. A log
    // that cannot be opened counts as not saying it.
    bool logSays(const char* text)
    {
        klogFlush();
        QFile log(home.stateHome() + QStringLiteral("/Kestrow-signintest.log"));
        return log.open(QIODevice::ReadOnly) && log.readAll().contains(text);
    }

    kestrow::test::TempHome home;
    kestrow::test::ScopedEnv profile{"KESTROW_PROFILE", QByteArray("signintest")};
    // Declared last, so the core is destroyed while the temporary home and the profile still
    // exist.
    std::unique_ptr<AppCore> core;
};

} // namespace

TEST_F(SignIn, AdministratorPasswordMustBeChangedThenTheComputerJoins)
{
    const QString temporary = addUser(QStringLiteral("Studio B"), QStringLiteral("ana@studio.example"));
    // An old key is put both in the core and in its store, so the test can see a successful
    // sign-in clear the two of them.
    core->setAccessKey(QStringLiteral("an-old-key-0123456789"));
    SecretStore{suite, true}.set(QStringLiteral("accessKey"), "an-old-key-0123456789");


    // Spaces and capitals are gone before the address is sent and signed.
    signInAndWait(QStringLiteral("  Ana@Studio.EXAMPLE "), temporary);
    // The temporary password is good enough to be asked for a new one, but not to join: no email
    // is recorded yet.
    EXPECT_TRUE(core->needsNewPassword());
    EXPECT_FALSE(core->lastError().isEmpty()) << "the server's own text is shown";
    EXPECT_TRUE(core->signedInEmail().isEmpty());

    // The same temporary password has to be sent again with each try, since the server has not
    // replaced it yet.
    signInAndWait(QStringLiteral("ana@studio.example"), temporary, QStringLiteral("short"));
    EXPECT_TRUE(core->needsNewPassword()) << "weak-password keeps asking";

    signInAndWait(QStringLiteral("ana@studio.example"), temporary, QStringLiteral("a long enough password"));
    EXPECT_FALSE(core->needsNewPassword());
    EXPECT_TRUE(core->lastError().isEmpty()) << qPrintable(core->lastError());
    EXPECT_EQ(core->signedInEmail(), QStringLiteral("ana@studio.example"));
    EXPECT_EQ(core->accountName(), QStringLiteral("Studio B"));
    EXPECT_TRUE(core->accessKey().isEmpty());
    const SecretStore secrets{suite, true};
    // The fallback “-” tells a missing item from an empty one: only an item that exists and is
    // empty gives the expected value.
    EXPECT_EQ(secrets.get(QStringLiteral("accessKey")).value_or("-"), QByteArray())
        << "the stored key is replaced by the empty one";
    // No connect() is needed here, because a successful sign-in goes online on its own.
    ASSERT_TRUE(waitFor([&] { return core->state().kind() == Kind::online; }));
    EXPECT_EQ(statusText(*core), QStringLiteral("Connected · Studio B"));
    EXPECT_TRUE(logSays("app: signed in"));

    // The next start connects as a signed-in computer.
    core.reset();
    // This core has only what was stored. The key is empty, so it is the stored email that makes
    // it configured.
    AppCore again;
    EXPECT_TRUE(again.configured());
    again.connect();
    EXPECT_TRUE(waitFor([&] { return again.state().kind() == Kind::online; }));
}

TEST_F(SignIn, AdministratorSigningTheComputerOutIsNoticed)
{
    // Prepares the user and this device on the server, so the sign-in below succeeds without the
    // step of choosing a new password.
    enrol(core->identity(), QStringLiteral("Studio B"), QStringLiteral("ben@studio.example"));
    signInAndWait(QStringLiteral("ben@studio.example"), QStringLiteral("a good new password"));
    ASSERT_TRUE(waitFor([&] { return core->state().kind() == Kind::online; }));

    ASSERT_TRUE(admin->signOut(core->identity().id()));
    // tick() is repeated on each poll, so the result does not hang on a single call falling at the
    // right moment.
    ASSERT_TRUE(waitFor([&] {
        tick();
        return core->state().kind() == Kind::refused;
    }));
    EXPECT_EQ(core->state().code(), QStringLiteral("not-signed-in"));
    EXPECT_TRUE(core->signedInEmail().isEmpty());
    EXPECT_EQ(core->lastError(), QStringLiteral("This computer was signed out by an administrator. Sign in again."));
}

TEST_F(SignIn, FormAndTransportErrors)
{
    struct Case { const char* what; QString server; QString email; QString password; QString error; };
    // Three spaces count as an empty email because the address is trimmed. The password is not
    // trimmed, so the same three spaces are accepted as one further down.
    const Case cases[] = {
        {"empty email", wsUrl().toString(), QStringLiteral("   "), QStringLiteral("pw"),
         QStringLiteral("Enter your email and password.")},
        {"empty password", wsUrl().toString(), QStringLiteral("a@b.example"), QString(),
         QStringLiteral("Enter your email and password.")},
        {"bad address", QStringLiteral("ws://k.example/ws"), QStringLiteral("a@b.example"), QStringLiteral("pw"),
         QStringLiteral("The server address must start with wss://")},
    };
    for (const auto& c : cases) {
        core->setServerURL(c.server);
        // Called directly, without the waiting helper: these errors are set before signIn()
        // returns, and no request is started.
        core->signIn(c.email, c.password, QString());
        EXPECT_EQ(core->lastError(), c.error) << c.what;
        EXPECT_FALSE(core->signingIn()) << c.what;
    }

    // Nothing listens on this port: no HTTP response at all.
    QTcpServer closed;
    // Port 0 lets the system pick a free port. Closing the listener at once leaves a number where
    // connections are refused.
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    core->setServerURL(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port));
    signInAndWait(QStringLiteral("a@b.example"), QStringLiteral("   ")); // spaces are a password
    EXPECT_EQ(core->lastError(), QStringLiteral("Could not reach the server. Check the internet connection."));
}

TEST_F(SignIn, AServerThatNeverAnswersTimesOutAfterTwentySeconds)
{
    // Takes the connection and the request, and never says a word.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QByteArray request;
    // Holds the sockets open, so the client sees neither an answer nor a disconnect. It is
    // declared after the server, which is the parent of these sockets, so they are deleted first
    // and not twice.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket* socket = silent.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, [&request, socket] { request += socket->readAll(); });
            held.emplace_back(socket);
        }
    });
    core->setServerURL(QStringLiteral("ws://127.0.0.1:%1/ws").arg(silent.serverPort()));
    core->signIn(QStringLiteral("a@b.example"), QStringLiteral("password"), QString());
    // The blank line ends the headers and the brace starts the JSON body. Waiting for both makes
    // sure the request is really on its way before the clock moves.
    ASSERT_TRUE(waitFor([&] { return request.contains("\r\n\r\n{"); }));
    // Header names do not depend on case, so the request is lowered before it is searched.
    EXPECT_TRUE(request.toLower().contains("x-kestrow: 1")) << request.constData();

    // One millisecond short of the limit the sign-in is still running; the next step makes it
    // exactly 20,000 ms and ends it.
    clock.clock.advance(std::chrono::milliseconds(19'999));
    EXPECT_TRUE(core->signingIn());
    clock.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(waitFor([&] { return !core->signingIn(); }));
    EXPECT_EQ(core->lastError(), QStringLiteral("Could not reach the server. Check the internet connection."));
    EXPECT_TRUE(core->signedInEmail().isEmpty());
}

TEST_F(SignIn, RefusalWithoutJsonGivesTheGenericText)
{
    QHttpServer http;
    http.route(QStringLiteral("/api/enroll"), [] {
        // The server does answer, so this is no transport error, but plain text has no error field
        // to show. That leaves the general text.
        return QHttpServerResponse(QByteArray("text/plain"), QByteArray("forbidden"), QHttpServerResponse::StatusCode::Forbidden);
    });
    const quint16 port = http.listen(QHostAddress::LocalHost, 0);
    core->setServerURL(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port));
    signInAndWait(QStringLiteral("a@b.example"), QStringLiteral("password"));
    EXPECT_EQ(core->lastError(), QStringLiteral("Could not sign in."));
    EXPECT_FALSE(core->needsNewPassword());
}

// A stand-in account server shows what is sent, and how each answer is read.
TEST_F(SignIn, WhatIsSentAndHowTheAnswerIsRead)
{
    // The handler below captures sent, status and answer by reference, so a row can change the
    // reply without a new route, and the test can read the last request.
    QHttpServer http;
    QJsonObject sent;
    QHttpServerResponse::StatusCode status = QHttpServerResponse::StatusCode::Ok;
    QJsonObject answer;
    http.route(QStringLiteral("/api/enroll"), [&](const QHttpServerRequest& request) {
        sent = QJsonDocument::fromJson(request.body()).object();
        return QHttpServerResponse(answer, status);
    });
    const quint16 port = http.listen(QHostAddress::LocalHost, 0);
    core->setServerURL(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port));
    using Status = QHttpServerResponse::StatusCode;
    // Accents, a long dash and a curly apostrophe would show any damage to the encoding on the way
    // to lastError().
    const QString serverText = QStringLiteral("Ce compte est suspendu — écrivez à l’administrateur.");
    struct Case {
        const char* what;
        Status status;
        QJsonObject answer;
        QString signedInEmail; // after the answer
        QString error;
    };
    // In the first row the client falls back to the address it sent, already in lower case. In the
    // second the server's spelling wins, capitals included. The third is a refusal and leaves
    // nobody signed in.
    const Case cases[] = {
        {"no address in the answer: the one sent", Status::Ok, {{"account", "Studio B"}},
         QStringLiteral("ana@studio.example"), QString()},
        {"the server's address", Status::Ok, {{"email", "Ana.B@Studio.example"}, {"account", "Studio B"}},
         QStringLiteral("Ana.B@Studio.example"), QString()},
        {"the server's text as sent", Status::Forbidden, {{"error", serverText}, {"code", "suspended"}}, QString(),
         serverText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the sign-in of the row before, so that the empty email expected from a refusal
        // cannot be confused with a leftover.
        core->signOut();
        status = c.status;
        answer = c.answer;
        signInAndWait(QStringLiteral("  Ana@Studio.EXAMPLE "), QStringLiteral("password"));
        // The address is sent and signed trimmed and in lower case.
        EXPECT_EQ(sent.value(QLatin1String("email")).toString(), QStringLiteral("ana@studio.example"));
        const QByteArray signedBytes = "kestrow-enroll1|ana@studio.example|"
            + QByteArray::number(sent.value(QLatin1String("ts")).toInteger());
        // Key and signature travel as base64 and are decoded to raw bytes first. A match shows
        // that the sender holds the private half of the public key it sent.
        EXPECT_TRUE(DeviceIdentity::verify(QByteArray::fromBase64(sent.value(QLatin1String("pub")).toString().toLatin1()),
                                           signedBytes,
                                           QByteArray::fromBase64(sent.value(QLatin1String("sig")).toString().toLatin1())));
        EXPECT_EQ(core->signedInEmail(), c.signedInEmail);
        EXPECT_EQ(core->lastError(), c.error);
    }
}

TEST_F(SignIn, SignOutWhileOfflineStillForgetsTheSignIn)
{
    enrol(core->identity(), QStringLiteral("Studio B"), QStringLiteral("cy@studio.example"));
    signInAndWait(QStringLiteral("cy@studio.example"), QStringLiteral("a good new password"));
    ASSERT_EQ(core->signedInEmail(), QStringLiteral("cy@studio.example"));
    // Gone before signOut(), so the server cannot confirm anything and the sign-in has to be
    // dropped locally.
    server.reset(); // the server goes away
    core->signOut();
    EXPECT_TRUE(core->signedInEmail().isEmpty());
    EXPECT_TRUE(core->accountName().isEmpty());
    // The server's absence is not reported, since for the user the sign-out has worked.
    EXPECT_TRUE(core->lastError().isEmpty());
    EXPECT_EQ(core->state().kind(), Kind::offline);
    EXPECT_FALSE(preferenceSuite(suite)->contains(QStringLiteral("signedInEmail")));
    EXPECT_TRUE(logSays("app: signed out"));
}

TEST_F(SignIn, SignOutWithdrawsTheEnrolment)
{
    enrol(core->identity(), QStringLiteral("Studio B"), QStringLiteral("dee@studio.example"));
    signInAndWait(QStringLiteral("dee@studio.example"), QStringLiteral("a good new password"));
    ASSERT_TRUE(waitFor([&] { return core->state().kind() == Kind::online; }));
    core->signOut();
    // The key is no longer enrolled: a fresh connection of this device is refused.
    core->setAccessKey(QString());
    // Connects with the same identity but outside AppCore and without a key, so the refusal
    // reflects the server's own record and not what the core has forgotten.
    SignalingClient probe(core->identity(), QStringLiteral("probe"));
    probe.start(wsUrl(), QString());
    EXPECT_TRUE(waitFor([&] { return probe.state().kind() == Kind::refused; }));
    EXPECT_EQ(probe.state().code(), QStringLiteral("not-signed-in"));
}

TEST_F(SignIn, SetupFiles)
{
    const QString key = accessKey(QStringLiteral("Studio B"));
    // Returns the path for importSetup(). The file is closed when the lambda ends, so its content
    // is complete on disk before it is read.
    auto write = [&](const QString& name, const QJsonObject& json) {
        const QString path = home.path() + QLatin1Char('/') + name;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(json).toJson());
        return path;
    };
    // One character under the sixteen required, cut from a valid key so that only the length is
    // wrong. The next file has the full key and a refused address instead.
    const QString shortKey = write(QStringLiteral("short.kestrow"),
                                   {{"server", wsUrl().toString()}, {"accessKey", key.left(15)}});
    const QString remoteWs = write(QStringLiteral("remote.kestrow"),
                                   {{"server", "ws://k.example/ws"}, {"accessKey", key}});
    for (const QString& bad : {shortKey, remoteWs}) {
        EXPECT_FALSE(core->importSetup(bad)) << qPrintable(bad);
        EXPECT_EQ(core->lastError(), QStringLiteral("That is not a Kestrow setup file."));
        // The log names the file, which the text shown to the user does not.
        EXPECT_TRUE(logSays(qPrintable(QStringLiteral("app: %1 is not a Kestrow setup file").arg(bad))));
    }
    // Refused files stay where they are; only an accepted one is moved away.
    EXPECT_TRUE(QFileInfo::exists(shortKey));
    EXPECT_TRUE(QFileInfo::exists(remoteWs));
    // A file that cannot be read is named, with the reason.
    const QString missing = home.path() + QStringLiteral("/missing.kestrow");
    EXPECT_FALSE(core->importSetup(missing));
    EXPECT_EQ(core->lastError(), QStringLiteral("The setup file “%1” could not be read: No such file or directory.").arg(missing));
    EXPECT_TRUE(logSays(qPrintable(QStringLiteral("app: the setup file %1 could not be read: No such file or directory").arg(missing))));

    const QString good = write(QStringLiteral("good.kestrow"), {{"server", wsUrl().toString()}, {"accessKey", key}});
    EXPECT_TRUE(core->importSetup(good));
    // A successful import also clears the text left by the missing file.
    EXPECT_TRUE(core->lastError().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(good));
    // The file is moved to the trash under the data directory and not erased, so it can still be
    // brought back.
    EXPECT_TRUE(QFileInfo::exists(home.dataHome() + QStringLiteral("/Trash/files/good.kestrow")));
    EXPECT_EQ(core->accessKey(), key);
    // The import connects by itself with the new address and key.
    ASSERT_TRUE(waitFor([&] { return core->state().kind() == Kind::online; }));
    const SecretStore secrets{suite, true};
    EXPECT_EQ(secrets.getString(QStringLiteral("accessKey")).value_or(QString()), key);
    EXPECT_TRUE(logSays("app: setup file loaded"));
}
