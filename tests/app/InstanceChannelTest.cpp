#include "app/InstanceChannel.h"

#include "TempHome.h"
#include "Waiting.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

using namespace kestrow;

namespace {

const QString suite = QStringLiteral("com.marlix.kestrow.app.channeltest");

// What an instance that crashed leaves behind: a socket file nobody listens on.
void leaveStaleSocket(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    ASSERT_LT(size_t(native.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

} // namespace

TEST(InstanceChannel, AStartThatFindsALiveInstanceLeavesItsSocketAlone)
{
    test::TempHome home;
    InstanceChannel channel(suite);
    // The other start got to the name first (both looked before either listened).
    QLocalServer running;
    ASSERT_TRUE(running.listen(channel.serverName()));

    EXPECT_FALSE(channel.listen(nullptr));
    QLocalSocket later;
    later.connectToServer(channel.serverName());
    ASSERT_TRUE(later.waitForConnected(1000));
    EXPECT_TRUE(running.waitForNewConnection(1000)) << "later starts must still reach the running instance";
}

TEST(InstanceChannel, AStaleSocketIsTakenOverAndLaterStartsHandOverTheirFiles)
{
    test::TempHome home;
    InstanceChannel running(suite);
    leaveStaleSocket(running.serverName());
    std::optional<QString> imported;
    QStringList opened;
    bool called = false;
    ASSERT_TRUE(running.listen([&](const std::optional<QString>& importPath, const QStringList& files) {
        imported = importPath;
        opened = files;
        called = true;
    }));

    // The later start waits for the answer, so it runs beside this thread's event loop.
    InstanceChannel later(suite);
    bool taken = false;
    std::thread start([&] { taken = later.forwardToRunning(QStringLiteral("setup.json"), {QStringLiteral("/a/b.kestrow")}); });
    const bool arrived = test::waitFor([&] { return called; });
    start.join();
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(taken);
    EXPECT_EQ(imported, QDir::current().absoluteFilePath(QStringLiteral("setup.json")));
    EXPECT_EQ(opened, QStringList{QStringLiteral("/a/b.kestrow")});
}
