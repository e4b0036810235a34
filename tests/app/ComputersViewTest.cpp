// The Computers tab against a real core on a scripted signaling server: the empty texts, one row
// per online computer, and a double-click (or Enter) opening one session window per computer.
#include "app/MainWindow.h"
#include "app/ViewerWiring.h"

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
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

class ComputersView : public testing::Test {
protected:
    void SetUp() override
    {
        core = std::make_unique<AppCore>();
        window = std::make_unique<MainWindow>(*core);
        viewer = wireViewer(*core, *window);
        window->show();
    }
    void TearDown() override
    {
        viewer.reset();
        window.reset();
        core.reset();
    }
    bool showsText(const QString& text) const
    {
        for (QLabel* label : window->findChildren<QLabel*>())
            if (label->isVisible() && label->text() == text)
                return true;
        return false;
    }
    QListWidget* list() const { return window->findChild<QListWidget*>(QStringLiteral("computers")); }

    test::TempHome home;
    test::ScopedEnv profile{"KESTROW_PROFILE", QByteArray("computerstest")};
    std::unique_ptr<AppCore> core;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<ViewerModel> viewer;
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
    EXPECT_EQ(list()->item(0)->text(), QStringLiteral("Studio Desk\nOnline · ID ") + desk.id());

    list()->setCurrentRow(1);
    QTest::keyClick(list(), Qt::Key_Return);
    ASSERT_EQ(viewer->sessions().size(), 1u);
    ViewerSession& session = *viewer->sessions().at(attic.id());
    EXPECT_EQ(session.window().windowTitle(), QStringLiteral("Attic · Kestrow"));
    // The same computer again brings its window forward instead of opening another.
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
