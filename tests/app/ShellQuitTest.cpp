// Quitting the real program while it hosts a session: the session ends with the reason
// "Kestrow quit" and the viewer is told ("bye") before the program is gone. The desktop asks a
// program to quit with SIGTERM at logout; that is the quit used here.
#include "HostProgram.h"
#include "ScriptedViewer.h"
#include "TempHome.h"
#include "TestSupport.h"
#include "Waiting.h"

#include <QUuid>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>

using namespace kestrow;
using namespace kestrow::test;

namespace {

const QString password = QStringLiteral("correct horse battery");

bool waitLong(const std::function<bool()>& condition) { return waitFor(condition, 30'000); }

TEST(ShellQuit, QuittingWithASessionEndsItAsKestrowQuitAndTellsTheViewer)
{
    KESTROW_REQUIRE_DISPLAY();
    TempHome home;
    SignalingServer server;
    ASSERT_FALSE(server.url().isEmpty()) << server.log().toStdString();
    ScriptedViewer viewer(server.url(), server.accessKey(), password);
    HostProgram host(QStringLiteral("quithost"), server.url(), server.accessKey(), password,
                     PairedViewer{viewer.identity().id(), viewer.identity().pub(), QStringLiteral("Field Laptop")});
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(waitLong([&] { return viewer.online() && viewer.sees(host.id()); })) << host.log().toStdString();

    const QString sid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    viewer.connectTo(host.id(), sid);
    ASSERT_TRUE(waitLong([&] { return viewer.peer != nullptr; })) << host.log().toStdString();

    ::kill(static_cast<pid_t>(host.pid()), SIGTERM);
    ASSERT_TRUE(waitLong([&] { return !host.running(); }));
    EXPECT_TRUE(host.logged(QStringLiteral("host: session ended (Kestrow quit)"))) << host.log().toStdString();
    EXPECT_TRUE(waitLong([&] {
        for (const QJsonObject& body : viewer.fromHost)
            if (body.value(QStringLiteral("t")) == QLatin1String("bye") && body.value(QStringLiteral("sid")).toString() == sid)
                return true;
        return false;
    })) << "the viewer hears the end before the program is gone";
}

} // namespace
