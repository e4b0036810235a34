// The header and the Connection tab, driven through their widgets against a real core.
#include "ShellParts.h"
#include "app/ConnectionTab.h"

#include "ScriptedSignalingServer.h"
#include "TempHome.h"
#include "Waiting.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

const QString suite = QStringLiteral("com.marlix.kestrow.app.viewtest");
// Both texts are matched against a label's whole text, so any change of wording in the view has to
// be repeated here.
const QString optionalText = QStringLiteral("This computer uses a marlix setup file. Signing in is optional.");
const QString adminText = QStringLiteral("Use the email and password from your administrator.");

class ConnectionView : public testing::Test {
protected:
    // Each test calls this itself instead of having it run in SetUp, so that a test can first
    // store a key for the new core to find. Until then core and window are null. Selecting the
    // Connection tab matters because the visibility checks below fail for widgets on a tab that is
    // not in front.
    void open()
    {
        shell = std::make_unique<test::ShellParts>();
        core = shell->core.get();
        window = shell->window.get();
        window->show();
        window->tabs()->setCurrentWidget(window->connectionTab());
    }

    // Finds a widget by its object name and type. A renamed widget gives null, and the tests use
    // the result without checking it.
    template <typename T>
    T* named(const char* name) const
    {
        return window->findChild<T*>(QLatin1String(name));
    }
    // The section is recognised by its title, so a new title makes this return null.
    QGroupBox* serverSection() const
    {
        for (QGroupBox* box : window->findChildren<QGroupBox*>())
            if (box->title() == QLatin1String("marlix server"))
                return box;
        return nullptr;
    }
    // Counts exact matches among visible labels. A label counts as visible when all its parents
    // are shown too, so a text left in a hidden section is not counted.
    int labelsShowing(const QString& text) const
    {
        int count = 0;
        for (QLabel* label : window->findChildren<QLabel*>())
            if (label->isVisible() && label->text() == text)
                ++count;
        return count;
    }
    bool showsText(const QString& text) const { return labelsShowing(text) > 0; }

    // Members are destroyed in reverse order: the shell goes first, while the temporary home and
    // the profile variable it ran with are still in place.
    test::TempHome home;
    test::ScopedEnv profile{"KESTROW_PROFILE", QByteArray("viewtest")};
    std::unique_ptr<test::ShellParts> shell;
    AppCore* core = nullptr;
    MainWindow* window = nullptr;
};

} // namespace

TEST_F(ConnectionView, ASetupFileComputerShowsTheServerSectionWithoutTheSwitch)
{
    // Has to be stored before open() builds the core. The key has 16 characters, and the Backspace
    // below makes it 15.
    SecretStore{suite, true}.set(QStringLiteral("accessKey"), "0123456789abcdef");
    open();
    EXPECT_TRUE(serverSection()->isVisible());
    EXPECT_TRUE(showsText(optionalText));
    EXPECT_FALSE(named<QCheckBox>("showSetup")->isChecked());

    // One character short of a usable key: an ordinary signed-out computer.
    QLineEdit* key = named<QLineEdit>("accessKey");
    key->setFocus();
    QTest::keyClick(key, Qt::Key_Backspace);
    EXPECT_EQ(core->accessKey(), QStringLiteral("0123456789abcde")) << "edits reach the core at once";
    EXPECT_FALSE(serverSection()->isVisible());
    EXPECT_TRUE(showsText(adminText));
    // The switch brings the section back although the key is still too short, so either one is
    // enough to show it.
    named<QCheckBox>("showSetup")->setChecked(true);
    EXPECT_TRUE(serverSection()->isVisible());
}

TEST_F(ConnectionView, SignInButtonFollowsTheFieldsAndTheServersDemands)
{
    QHttpServer http;
    // Every sign-in attempt gets this refusal. Its code makes the view ask for a new password, and
    // its error text is what the view shows.
    http.route(QStringLiteral("/api/enroll"), [] {
        return QHttpServerResponse(QJsonObject{{"code", "weak-password"}, {"error", "Choose a longer password."}},
                                   QHttpServerResponse::StatusCode::BadRequest);
    });
    // Port 0 lets the system pick a free port; a result of 0 means that listening failed.
    const quint16 port = http.listen(QHostAddress::LocalHost, 0);
    ASSERT_NE(port, 0);
    open();
    // The core is given the WebSocket address, yet the sign-in arrives at /api/enroll on the same
    // host and port.
    core->setServerURL(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port));
    auto* signIn = named<QPushButton>("signIn");
    auto* email = named<QLineEdit>("email");
    auto* password = named<QLineEdit>("password");
    auto* newPassword = named<QLineEdit>("newPassword");
    EXPECT_EQ(signIn->text(), QStringLiteral("Sign In"));
    EXPECT_FALSE(signIn->isEnabled());
    QTest::keyClicks(email, QStringLiteral("ana@studio.example"));
    EXPECT_FALSE(signIn->isEnabled()) << "no password yet";
    EXPECT_FALSE(newPassword->isVisible());
    QTest::keyClicks(password, QStringLiteral("temporary"));
    ASSERT_TRUE(signIn->isEnabled());

    QTest::keyClick(password, Qt::Key_Return); // Return presses the button
    ASSERT_TRUE(test::waitFor([&] { return !core->lastError().isEmpty(); }));
    EXPECT_FALSE(core->signingIn());
    EXPECT_EQ(signIn->text(), QStringLiteral("Sign In"));
    EXPECT_TRUE(showsText(QStringLiteral("Choose a longer password.")));
    EXPECT_TRUE(showsText(QStringLiteral("Choose your own password (10 or more characters)")));
    ASSERT_TRUE(newPassword->isVisible());
    // Tries both sides of the limit of ten: nine digits leave the button off, and the tenth turns
    // it on.
    QTest::keyClicks(newPassword, QStringLiteral("123456789"));
    EXPECT_FALSE(signIn->isEnabled()) << "nine characters are not enough";
    QTest::keyClicks(newPassword, QStringLiteral("0"));
    ASSERT_TRUE(signIn->isEnabled());

    signIn->click();
    // The answer needs the event loop, which has not been run since the click, so the busy state
    // can still be seen here.
    EXPECT_EQ(signIn->text(), QStringLiteral("Signing in…"));
    EXPECT_FALSE(signIn->isEnabled());
    // The server refuses again, so this ends in the same failure and the button gets its usual
    // text back.
    ASSERT_TRUE(test::waitFor([&] { return !core->signingIn(); }));
    EXPECT_EQ(signIn->text(), QStringLiteral("Sign In"));
}

TEST_F(ConnectionView, HeaderAndServerStatusFollowTheConnection)
{
    test::ScriptedSignalingServer server;
    open();
    auto* status = named<QLabel>("statusText");
    EXPECT_EQ(status->text(), QStringLiteral("Sign in to get started"));
    EXPECT_EQ(named<QLabel>("deviceId")->text(), core->identity().id());

    named<QCheckBox>("showSetup")->setChecked(true);
    // Ctrl+A selects the text already in the field, so that typing replaces it instead of adding
    // to it. The device name below needs the same.
    QTest::keyClick(named<QLineEdit>("serverURL"), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(named<QLineEdit>("serverURL"), server.url());
    QTest::keyClicks(named<QLineEdit>("accessKey"), QStringLiteral("0123456789abcdef"));
    QTest::keyClick(named<QLineEdit>("deviceName"), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(named<QLineEdit>("deviceName"), QStringLiteral("Studio Mac"));
    EXPECT_EQ(status->text(), QStringLiteral("Offline, retrying…")) << "configured now, not yet connected";
    named<QPushButton>("saveAndConnect")->click();
    ASSERT_TRUE(test::waitFor([&] { return core->state().kind() == SignalingClient::State::Kind::online; }));
    EXPECT_EQ(status->text(), QStringLiteral("Connected to marlix"));
    EXPECT_EQ(labelsShowing(QStringLiteral("Connected to marlix")), 2) << "beside “Save and connect” too";
    // The name typed into the field is the one the server receives, so the edit reached the core
    // before the registration was sent.
    EXPECT_EQ(server.registrations.first().value(QLatin1String("name")).toString(), QStringLiteral("Studio Mac"));
}
