// A newcomer's first session, with everything real but the desktop: a kestrow-server with a demo
// account, this computer started with the demo setup file ("--import", as the run script does), and
// a second demo computer that lets itself be controlled. Both programs' delegates run in this test
// process with profiles of their own. The window lists the other computer, "Connect" opens a
// session window that shows its screen once its user allows it, its tray shows the session, and
// "Disconnect" there ends it.
#include "HostProgram.h"
#include "ShellFixture.h"
#include "TempHome.h"
#include "Waiting.h"

#include "account/AppCore.h"
#include "app/AppDelegate.h"
#include "app/ApprovalPrompt.h"
#include "app/MainWindow.h"
#include "app/StatusItem.h"
#include "core/KestrowEnv.h"
#include "core/SecretStore.h"
#include "host/HostModel.h"
#include "viewer/RemoteView.h"
#include "viewer/ViewerModel.h"
#include "viewer/ViewerSession.h"
#include "viewer/ViewerWindow.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <gtest/gtest.h>

#include <memory>

using namespace kestrow;
using namespace kestrow::test;

namespace {

bool waitLong(const std::function<bool()>& condition) { return waitFor(condition, 30'000); }

Updater::Options offlineUpdater(const QString& home)
{
    Updater::Options options;
    options.feed = QUrl(QStringLiteral("https://127.0.0.1:1/kestrow/latest.json"));
    options.bundlePath = home + QStringLiteral("/Applications/Kestrow.app");
    options.startDetached = [](const QString&, const QStringList&) { return false; };
    options.terminate = [] {};
    return options;
}

// A delegate launched under `profile`, as the program would be.
std::unique_ptr<AppDelegate> launchAs(const char* profile, StartupOptions options, const QString& home)
{
    ScopedEnv env("KESTROW_PROFILE", QByteArray(profile));
    auto delegate = std::make_unique<AppDelegate>(std::move(options), offlineUpdater(home));
    EXPECT_TRUE(delegate->finishLaunching());
    return delegate;
}

TEST(ShellWalkthrough, TheOtherDemoComputerIsListedConnectedToShownInItsTrayAndDisconnected)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs the test services";
    TempHome home;
    SignalingServer server;
    ASSERT_FALSE(server.url().isEmpty()) << server.log().toStdString();

    // The second demo computer: set up from the same account, controllable.
    const QString hostSuite = QStringLiteral("com.marlix.kestrow.app.walkhost");
    {
        auto prefs = preferenceSuite(hostSuite);
        prefs->setValue(QStringLiteral("serverURL"), server.url().toString());
        prefs->setValue(QStringLiteral("deviceName"), QStringLiteral("Studio Desk"));
        prefs->setValue(QStringLiteral("allowControl"), true);
    }
    {
        ScopedEnv env("KESTROW_PROFILE", QByteArray("walkhost"));
        SecretStore{hostSuite, true}.set(QStringLiteral("accessKey"), server.accessKey().toUtf8());
    }
    std::unique_ptr<AppDelegate> other = launchAs("walkhost", {}, home.path());

    // This computer, started with the demo setup file.
    const QString setup = home.path() + QStringLiteral("/demo.kestrow");
    {
        QFile file(setup);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"server", server.url().toString()}, {"accessKey", server.accessKey()}}).toJson());
    }
    {
        auto prefs = preferenceSuite(QStringLiteral("com.marlix.kestrow.app.walkviewer"));
        prefs->setValue(QStringLiteral("deviceName"), QStringLiteral("Field Laptop"));
    }
    StartupOptions options;
    options.importPath = setup;
    std::unique_ptr<AppDelegate> mine = launchAs("walkviewer", options, home.path());

    // The main window lists the other computer.
    MainWindow& window = *mine->mainWindow();
    ASSERT_TRUE(waitLong([&] { return window.isVisible(); }));
    window.tabs()->setCurrentIndex(0);
    auto* list = window.findChild<QListWidget*>(QStringLiteral("computers"));
    ASSERT_TRUE(waitLong([&] { return list->count() == 1 && list->isVisible(); })) << server.log().toStdString();
    QWidget* row = list->itemWidget(list->item(0));
    EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("name"))->text(), QStringLiteral("Studio Desk"));
    ShellFixture::save(&window, QStringLiteral("walkthrough-computers"));

    // "Connect": a session window; the other computer's user is asked and allows it.
    row->findChild<QPushButton*>(QStringLiteral("connect"))->click();
    ASSERT_EQ(mine->viewer().sessions().size(), 1u);
    ViewerSession& session = *mine->viewer().sessions().begin()->second;
    EXPECT_TRUE(session.window().isVisible());
    ApprovalView* prompt = nullptr;
    ASSERT_TRUE(waitLong([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* view = qobject_cast<ApprovalView*>(top); view && view->isVisible())
                prompt = view;
        return prompt != nullptr;
    }));
    prompt->allowButton()->click();

    // Its screen shows in the session window.
    ASSERT_TRUE(waitLong([&] { return session.phase() == ViewerSession::Phase::live && !session.view().videoSize().isEmpty(); }));
    EXPECT_EQ(session.window().windowTitle(), QStringLiteral("Studio Desk · Kestrow"));
    waitFor([] { return false; }, 500); // a few pictures more, so the saved one is a recent screen
    ShellFixture::save(&session.window(), QStringLiteral("walkthrough-session-window"));

    // The other computer's tray shows the session; "Disconnect" there ends it.
    StatusItem& tray = *other->statusItem();
    ASSERT_TRUE(waitLong([&] { return other->host().activeViewer().has_value(); }));
    EXPECT_EQ(tray.symbolName(), QStringLiteral("display.2"));
    QAction* disconnect = nullptr;
    for (QAction* action : tray.menu()->actions()) {
        if (action->text() == QStringLiteral("Field Laptop is connected")) {
            EXPECT_FALSE(action->isEnabled());
        }
        if (action->text() == QStringLiteral("Disconnect"))
            disconnect = action;
    }
    ASSERT_NE(disconnect, nullptr);
    disconnect->trigger();
    EXPECT_FALSE(other->host().activeViewer().has_value());
    EXPECT_EQ(tray.symbolName(), QStringLiteral("display"));
    EXPECT_TRUE(waitLong([&] {
        return mine->viewer().sessions().empty() || session.phase() != ViewerSession::Phase::live;
    })) << "the viewer hears that the session ended";

    mine.reset();
    other.reset();
}

} // namespace
