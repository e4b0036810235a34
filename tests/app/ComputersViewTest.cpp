// The Computers tab against a real core on a scripted signaling server: the empty texts, one row
// per online computer, and its "Connect" (or Enter) opening one session window per computer.
#include "ShellParts.h"

#include "account/AppCore.h"
#include "core/DeviceIdentity.h"
#include "viewer/ViewerModel.h"
#include "viewer/ViewerSession.h"
#include "viewer/ViewerWindow.h"

#include "ScriptedSignalingServer.h"
#include "TempHome.h"
#include "Waiting.h"

#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

class ComputersView : public testing::Test {
protected:
    void SetUp() override
    {
        shell = std::make_unique<test::ShellParts>();
        core = shell->core.get();
        window = shell->window.get();
        viewer = shell->viewer.get();
        window->show();
    }
    void TearDown() override { shell.reset(); }
    bool showsText(const QString& text) const { return test::ShellParts::showsText(window, text); }
    QListWidget* list() const { return window->findChild<QListWidget*>(QStringLiteral("computers")); }
    QString rowText(int row, const char* name) const
    {
        return list()->itemWidget(list()->item(row))->findChild<QLabel*>(QLatin1String(name))->text();
    }

    test::TempHome home;
    test::ScopedEnv profile{"KESTROW_PROFILE", QByteArray("computerstest")};
    std::unique_ptr<test::ShellParts> shell;
    AppCore* core = nullptr;
    MainWindow* window = nullptr;
    ViewerModel* viewer = nullptr;
};

TEST_F(ComputersView, ListsOnlineComputersAndOpensOneWindowEach)
{
    EXPECT_EQ(window->tabs()->tabText(0), QStringLiteral("Computers"));
    window->tabs()->setCurrentIndex(0); // an unconfigured computer opens on the Connection tab
    EXPECT_TRUE(showsText(QStringLiteral("Not connected yet.")));

    test::ScriptedSignalingServer server;
    core->setServerURL(server.url());
    core->setAccessKey(QStringLiteral("test-access-key-0123"));
    core->connect();
    ASSERT_TRUE(test::waitFor([&] { return core->state() == SignalingClient::State::online(); }));
    EXPECT_TRUE(showsText(QStringLiteral("No computers are online right now.")));

    const DeviceIdentity desk = DeviceIdentity::generate(), attic = DeviceIdentity::generate();
    auto entry = [](const DeviceIdentity& d, const QString& name) {
        return QJsonObject{{"id", d.id()}, {"name", name}, {"pub", QString::fromLatin1(d.pub().toBase64())}};
    };
    server.sendToAll(QJsonObject{{"t", "devices"}, {"devices", QJsonArray{entry(desk, "Studio Desk"), entry(attic, "Attic")}}});
    ASSERT_TRUE(test::waitFor([&] { return list()->count() == 2 && list()->isVisible(); }));
    EXPECT_EQ(rowText(0, "name"), QStringLiteral("Studio Desk"));
    EXPECT_EQ(rowText(0, "detail"), QStringLiteral("Online · ID ") + desk.id());

    // "Connect" in a row opens that computer.
    list()->itemWidget(list()->item(1))->findChild<QPushButton*>(QStringLiteral("connect"))->click();
    ASSERT_EQ(viewer->sessions().size(), 1u);
    ViewerSession& session = *viewer->sessions().at(attic.id());
    EXPECT_EQ(session.window().windowTitle(), QStringLiteral("Attic · Kestrow"));
    // The same computer again (Enter on its row) brings its window forward instead of opening another.
    list()->setCurrentRow(1);
    QTest::keyClick(list(), Qt::Key_Return);
    EXPECT_EQ(viewer->sessions().size(), 1u);
    // Its request went out through the server.
    ASSERT_TRUE(test::waitFor([&] {
        for (const QJsonObject& m : server.received)
            if (m.value("t") == QJsonValue("to") && m.value("to").toString() == attic.id())
                return true;
        return false;
    }));
}

} // namespace
