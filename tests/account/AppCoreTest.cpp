/*
 * Runs AppCore against a scripted signaling server inside a temporary home, and checks which
 * settings and secrets let it connect and how the server's answers turn into state, status texts
 * and stored values. The preference suite and the secret store are the state shared between a test
 * and its core: a test fills them first, then builds the core that reads them, and a further core
 * built over the same stores shows what was kept. Connecting is asynchronous, so tests call
 * connect() and wait for a state before they look at what the server recorded.
 */
#include "account/AppCore.h"
#include "signaling/Envelope.h"

#include "ScriptedSignalingServer.h"
#include "TempHome.h"
#include "Waiting.h"

#include "core/Clock.h"
#include "core/Log.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace kestrow;
using test::waitFor;
using Kind = SignalingClient::State::Kind;

namespace {

// Names both the preferences and the secrets. Its last part has to match the KESTROW_PROFILE value
// set in the fixture, or the tests would write to one place and the core read from another.
const QString suite = QStringLiteral("com.marlix.kestrow.app.coretest");

class AppCoreTest : public testing::Test {
protected:
    // Settings as a previous run would have left them, before the core reads them.
    void store(const QString& key, const QVariant& value) { preferenceSuite(suite)->setValue(key, value); }
    // Writes through a SecretStore of its own because AppCore::setAccessKey() takes a QString,
    // which could not carry the non-UTF-8 bytes that one test needs.
    void storeAccessKey(const QByteArray& key)
    {
        SecretStore{suite, true}.set(QStringLiteral("accessKey"), key);
    }
    std::unique_ptr<AppCore> makeCore() { return std::make_unique<AppCore>(); }

    // Returns false when the wait runs out. Callers wrap it in ASSERT_TRUE where later lines read
    // registrations.first() or last(), which need an entry to exist.
    bool reaches(AppCore& core, Kind kind)
    {
        return waitFor([&] { return core.state().kind() == kind; });
    }

    // Members are built in this order, so the home and the profile are in place before a test body
    // creates a core. Cores are locals of the test body and are gone before the server and the
    // environment are taken down.
    test::TempHome home_;
    test::ScopedEnv profile_{"KESTROW_PROFILE", QByteArray("coretest")};
    test::ScriptedSignalingServer server_;
};

} // namespace

TEST_F(AppCoreTest, ConfiguredNeedsAValidAddressAndASignInOrALongKey)
{
    struct Case { const char* what; QString server; QString email; QString key; bool configured; };
    // The first two rows sit on either side of the length limit: 15 characters fail, 16 pass. The
    // row with ws to another host carries a good 16-character key, so only its address can make it
    // fail.
    const Case cases[] = {
        {"15-character key", server_.url(), {}, QString(15, 'k'), false},
        {"16-character key", server_.url(), {}, QString(16, 'k'), true},
        {"signed in without key", server_.url(), QStringLiteral("a@b.example"), {}, true},
        {"ws to another host", QStringLiteral("ws://k.example/ws"), {}, QString(16, 'k'), false},
        {"nothing", server_.url(), {}, {}, false},
    };
    // Each row writes all three values, the empty ones too, so nothing carries over: the third
    // row, for instance, overwrites the 16-character key of the second before relying on the email
    // alone.
    for (const auto& c : cases) {
        store(QStringLiteral("serverURL"), c.server);
        store(QStringLiteral("signedInEmail"), c.email);
        storeAccessKey(c.key.toUtf8());
        EXPECT_EQ(makeCore()->configured(), c.configured) << c.what;
    }
}

TEST_F(AppCoreTest, DefaultsOnAFreshComputer)
{
    auto core = makeCore();
    EXPECT_EQ(core->serverURL(), AppCore::defaultServerURL());
    // The line above would hold for whatever the default is, so its scheme and path are pinned
    // separately.
    EXPECT_TRUE(core->serverURL().startsWith(QLatin1String("wss://")) && core->serverURL().endsWith(QLatin1String("/ws")));
    EXPECT_FALSE(core->deviceName().isEmpty());
    EXPECT_TRUE(core->accessKey().isEmpty());
    EXPECT_EQ(statusText(*core), QStringLiteral("Sign in to get started"));
    // The access key is read as text: bytes that are not UTF-8 read as no key.
    storeAccessKey("\xff\xfe not utf-8 at all");
    // The byte 0xff cannot occur in UTF-8, so the whole value is dropped instead of being patched
    // with replacement characters. A new core is needed because the first one had already read its
    // key.
    EXPECT_TRUE(makeCore()->accessKey().isEmpty());
}

TEST_F(AppCoreTest, ConnectRefusesBadSettingsAndStoresWhatItUses)
{
    auto core = makeCore();
    // The key set next is long enough, so the address alone causes this refusal.
    core->setServerURL(QStringLiteral("ws://k.example/ws"));
    core->setAccessKey(QString(16, 'k'));
    core->connect();
    EXPECT_EQ(core->lastError(), QStringLiteral("The server address must start with wss://"));
    EXPECT_EQ(core->state().kind(), Kind::offline);

    core->setServerURL(server_.url());
    // Five characters, under the sixteen needed, and nobody is signed in. The address is good by
    // now, so the missing credentials are what stops this attempt.
    core->setAccessKey(QStringLiteral("short"));
    core->connect();
    EXPECT_EQ(core->lastError(), QStringLiteral("Sign in to connect."));
    EXPECT_EQ(server_.connections, 0);

    core->setAccessKey(QStringLiteral("0123456789abcdef"));
    core->setDeviceName(QStringLiteral("Studio Mac"));
    core->connect();
    // An attempt that goes ahead also clears the text left by the refused one before it.
    EXPECT_TRUE(core->lastError().isEmpty());
    ASSERT_TRUE(reaches(*core, Kind::online));
    EXPECT_EQ(server_.registrations.first().value(QLatin1String("name")).toString(), QStringLiteral("Studio Mac"));
    EXPECT_TRUE(server_.registrations.first().contains(QLatin1String("access")));
    EXPECT_EQ(statusText(*core), QStringLiteral("Connected to marlix"));

    // This core never connects and sees only the stores, so equal values prove that the first
    // core's settings were written out and not just held in memory.
    auto again = makeCore();
    EXPECT_EQ(again->serverURL(), server_.url());
    EXPECT_EQ(again->accessKey(), QStringLiteral("0123456789abcdef"));
    EXPECT_EQ(again->deviceName(), QStringLiteral("Studio Mac"));
}

// A secret store that cannot be read is no empty store: nothing is made up, stored or connected
// until it can be read again.
TEST_F(AppCoreTest, AnUnreadableKeyringStopsEverythingUntilItCanBeReadAgain)
{
    // Created before the core, so that the keyring retries follow this clock and happen only when
    // the test advances it.
    ScopedManualClock time;
    const SecretStore secrets{suite, true};
    const DeviceIdentity stored = DeviceIdentity::generate();
    ASSERT_TRUE(secrets.set(QStringLiteral("identity"), stored.privateKey()));
    storeAccessKey("0123456789abcdef");
    store(QStringLiteral("serverURL"), server_.url());
    // Something in the way of the identity: the item exists but cannot be read.
    const QString item = secrets.directory() + QStringLiteral("/identity");
    // The item is set aside, not deleted, because the end of the test compares the core's id with
    // this very identity.
    ASSERT_TRUE(QFile::rename(item, item + QStringLiteral(".kept")));
    // A directory under the item's name exists but cannot be read as a file. With the item simply
    // absent, the store would look like that of a fresh computer.
    ASSERT_TRUE(QDir().mkpath(item));

    auto core = makeCore();
    EXPECT_FALSE(core->keyringAvailable());
    EXPECT_EQ(statusText(*core), QStringLiteral("The keyring is not available, retrying…"));
    core->connect();
    EXPECT_EQ(core->state().kind(), Kind::offline);
    EXPECT_EQ(server_.connections, 0);
    // connect() normally stores the key it uses. Here the core has not read one, so the stored key
    // must not be overwritten with an empty value.
    EXPECT_EQ(secrets.get(QStringLiteral("accessKey")).value_or(QByteArray()), QByteArray("0123456789abcdef"));
    // One retry fails while the obstacle is still there, which shows that the core goes on trying
    // after a failure and not just once.
    time.clock.advance(AppCore::keyringRetryInterval);
    EXPECT_FALSE(core->keyringAvailable());

    // Readable again: the next try takes the stored identity and key and connects.
    ASSERT_TRUE(QDir(item).removeRecursively());
    ASSERT_TRUE(QFile::rename(item + QStringLiteral(".kept"), item));
    time.clock.advance(AppCore::keyringRetryInterval);
    EXPECT_TRUE(core->keyringAvailable());
    EXPECT_EQ(core->identity().id(), stored.id());
    EXPECT_EQ(core->accessKey(), QStringLiteral("0123456789abcdef"));
    // connect() is not called again after the repair; the successful retry goes online by itself.
    ASSERT_TRUE(reaches(*core, Kind::online));
    EXPECT_EQ(server_.registrations.first().value(QLatin1String("pub")).toString(),
              QString::fromLatin1(stored.pub().toBase64()));
}

TEST_F(AppCoreTest, AccountNameIsTakenOverOnlyWhenSignedIn)
{
    // Both of the first two cores get the same name from the server, so any difference between
    // them comes from how they were let in.
    server_.answerRegister = [](const QJsonObject&) { return test::registeredMessage(QStringLiteral("Studio B")); };
    store(QStringLiteral("serverURL"), server_.url());

    storeAccessKey(QByteArray(16, 'k'));
    auto keyed = makeCore();
    keyed->connect();
    ASSERT_TRUE(reaches(*keyed, Kind::online));
    EXPECT_TRUE(keyed->accountName().isEmpty());
    EXPECT_EQ(statusText(*keyed), QStringLiteral("Connected to marlix"));
    // The first core goes away before the stores change, so its connection cannot mix with the
    // next one's.
    keyed.reset();

    storeAccessKey({});
    store(QStringLiteral("signedInEmail"), QStringLiteral("ana@studio.example"));
    auto signedIn = makeCore();
    signedIn->connect();
    ASSERT_TRUE(reaches(*signedIn, Kind::online));
    // last() is needed because the first registration belongs to the core that had a key and did
    // send a proof.
    EXPECT_FALSE(server_.registrations.last().contains(QLatin1String("access")))
        << "a signed-in computer without a key sends no access proof";
    EXPECT_EQ(signedIn->accountName(), QStringLiteral("Studio B"));
    EXPECT_EQ(statusText(*signedIn), QStringLiteral("Connected · Studio B"));
    EXPECT_EQ(preferenceSuite(suite)->value(QStringLiteral("accountName")).toString(), QStringLiteral("Studio B"));
    signedIn.reset();

    server_.answerRegister = [](const QJsonObject&) { return test::registeredMessage(QStringLiteral("marlix")); };
    auto marlix = makeCore();
    marlix->connect();
    // The previous core left “Studio B” in the preferences, so the wait is for the new name to
    // replace it; being online alone would not prove that. This name gives the same status text as
    // a computer with a key.
    ASSERT_TRUE(waitFor([&] { return marlix->accountName() == QLatin1String("marlix"); }));
    EXPECT_EQ(statusText(*marlix), QStringLiteral("Connected to marlix"));
}

TEST_F(AppCoreTest, SignedOutByTheServerForgetsTheSignIn)
{
    server_.answerRegister = [](const QJsonObject&) { return test::errorMessage(QStringLiteral("not-signed-in")); };
    store(QStringLiteral("serverURL"), server_.url());
    store(QStringLiteral("signedInEmail"), QStringLiteral("ana@studio.example"));
    store(QStringLiteral("accountName"), QStringLiteral("Studio B"));
    auto core = makeCore();
    std::vector<Kind> seen;
    // Subscribed before connect(), so no state change of the attempt is missed.
    core->subscribeState([&](const SignalingClient::State& s) { seen.push_back(s.kind()); });
    core->connect();
    ASSERT_TRUE(reaches(*core, Kind::refused));
    EXPECT_TRUE(core->signedInEmail().isEmpty());
    EXPECT_TRUE(core->accountName().isEmpty());
    // The entries are removed, not blanked, which is why contains() is checked and not the value.
    EXPECT_FALSE(preferenceSuite(suite)->contains(QStringLiteral("signedInEmail")));
    EXPECT_FALSE(preferenceSuite(suite)->contains(QStringLiteral("accountName")));
    EXPECT_EQ(core->lastError(), QStringLiteral("This computer was signed out by an administrator. Sign in again."));
    EXPECT_EQ(statusText(*core), QStringLiteral("Sign in to get started"));
    // The refusal is the last state reported: forgetting the sign-in adds no further change after
    // it.
    EXPECT_EQ(seen.back(), Kind::refused);

    // Pending log lines have to reach the file before it is read. The file name ends in the
    // profile name.
    klogFlush();
    QFile log(home_.stateHome() + QStringLiteral("/Kestrow-coretest.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("app: this computer is no longer signed in"));
}

TEST_F(AppCoreTest, RefusalTexts)
{
    store(QStringLiteral("serverURL"), server_.url());
    storeAccessKey(QByteArray(16, 'k'));
    struct Case { const char* code; const char* text; };
    // These computers have a key and no sign-in, so not-signed-in changes only the status here,
    // while the test above also gets an error text. The last code has no text of its own and falls
    // back to the general one.
    const Case cases[] = {
        {"bad-access-key", "Access key was not accepted"},
        {"not-signed-in", "Sign in to get started"},
        {"account-suspended", "Account paused. Contact marlix."},
        {"something-new", "Server refused the connection"},
    };
    for (const auto& c : cases) {
        // Captured by value below, since the handler stays on the server after this row's local is
        // gone.
        const QString code = QLatin1String(c.code);
        server_.answerRegister = [code](const QJsonObject&) { return test::errorMessage(code); };
        auto core = makeCore();
        core->connect();
        ASSERT_TRUE(reaches(*core, Kind::refused)) << c.code;
        EXPECT_EQ(statusText(*core), QLatin1String(c.text)) << c.code;
        EXPECT_TRUE(core->lastError().isEmpty()) << "a refusal of a computer with a key is only shown in the status";
    }
}

TEST_F(AppCoreTest, EverySubscriberGetsEveryMessageInOrder)
{
    store(QStringLiteral("serverURL"), server_.url());
    storeAccessKey(QByteArray(16, 'k'));
    auto core = makeCore();
    std::vector<QString> calls;
    core->subscribeMessages([&](const QString& from, const QByteArray&, const QJsonObject& body) {
        calls.push_back(QStringLiteral("host:") + body.value(QLatin1String("n")).toString());
    });
    core->subscribeMessages([&](const QString& from, const QByteArray&, const QJsonObject& body) {
        calls.push_back(QStringLiteral("viewer:") + body.value(QLatin1String("n")).toString());
    });
    core->connect();
    ASSERT_TRUE(reaches(*core, Kind::online));

    const DeviceIdentity other = DeviceIdentity::generate();
    for (const char* n : {"1", "2"}) {
        // Only the sealed data is taken from this message. The sender's id and public key are put
        // around it in the form in which a server passes a message on.
        const QJsonObject sealed = signaling::sealedMessage(other, core->identity().id(), QJsonObject{{"n", n}},
                                                            Clock::current().wallSeconds());
        server_.sendToAll(QJsonObject{{"t", "from"},
                                      {"from", other.id()},
                                      {"pub", QString::fromLatin1(other.pub().toBase64())},
                                      {"data", sealed.value(QLatin1String("data"))}});
    }
    ASSERT_TRUE(waitFor([&] { return calls.size() == 4; }));
    // Two messages to two subscribers make four calls. Both subscribers get the first message, in
    // the order they subscribed, before either gets the second.
    EXPECT_EQ(calls, (std::vector<QString>{"host:1", "viewer:1", "host:2", "viewer:2"}));
}
