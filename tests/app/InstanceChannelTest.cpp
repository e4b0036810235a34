/*
 * Checks how a program start either becomes the one running instance or hands its import path and
 * files to the one already there, over a local socket. A channel can take the socket name with
 * listen(), which refuses while someone live holds it, or pass its files on with
 * forwardToRunning(), which reports whether they were taken or the way is blocked. The helpers set
 * up what a channel may find at that name: a dead socket file, or a process of another user.
 * Answers need the running side's event loop, so a test that expects one puts the other side on a
 * second thread. The cases that involve another user need root.
 */
#include "app/InstanceChannel.h"

#include "TempHome.h"
#include "Waiting.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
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
    // Strictly shorter, so that at least one zero byte of the cleared address is left to end the
    // path.
    ASSERT_LT(size_t(native.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    // Binding creates the socket file and closing the descriptor does not remove it. As listen was
    // never called, a later connect finds the file but is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

// Runs `task` in a child process as the user "nobody" and gives its exit status (root only).
int asAnotherUser(const std::function<int()>& task)
{
    // The child leaves through _exit, so it never returns into the test run or runs the parent's
    // exit handlers and destructors.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first: once the user is no longer root, the process may not
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        ::_exit(task());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // -1 stands for a child ended by a signal, which no exit status from 0 to 255 can be mistaken
    // for.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A path that is too long is cut to leave room for the final zero byte, so it would name a
// different file instead of failing.
sockaddr_un unixAddress(const QString& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), std::min(size_t(native.size()), sizeof(address.sun_path) - 1));
    return address;
}

// A folder anybody may enter, as a runtime folder shared between users would be.
struct SharedRuntime {
    // QTemporaryDir makes its folder for the owner alone, so without the wider mode the other user
    // could not reach a socket in it.
    SharedRuntime()
    {
        ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
        qputenv("XDG_RUNTIME_DIR", dir.path().toUtf8());
    }
    QTemporaryDir dir;
};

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
    // Had listen() removed or replaced the socket file, this connection would not arrive at the
    // first server.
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
    // The thread writes `taken` and this thread reads it after join(), so the plain bool needs no
    // lock.
    std::thread start([&] {
        taken = later.forwardToRunning(QStringLiteral("setup.json"), {QStringLiteral("/a/b.kestrow")})
            == InstanceChannel::HandOver::handedOver;
    });
    const bool arrived = test::waitFor([&] { return called; });
    // Joined before the assertion, because leaving the test with a thread that was not joined
    // would end the whole test program.
    start.join();
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(taken);
    // The relative path arrives as an absolute one, based on the sender's current folder, so it
    // does not depend on where the running instance was started.
    EXPECT_EQ(imported, QDir::current().absoluteFilePath(QStringLiteral("setup.json")));
    EXPECT_EQ(opened, QStringList{QStringLiteral("/a/b.kestrow")});
}

TEST(InstanceChannel, ARunningInstanceThatDoesNotAnswerIsNotRunBeside)
{
    test::TempHome home;
    InstanceChannel running(suite);
    bool called = false;
    ASSERT_TRUE(running.listen([&](const std::optional<QString>&, const QStringList&) { called = true; }));
    // Its event loop is busy (this thread waits inside forwardToRunning): it never answers.
    InstanceChannel later(suite);
    // Shortens the wait for an answer that cannot come to a fifth of a second.
    later.replyTimeoutMs = 200;
    // The system completes the connection even though nobody accepts it, so the later start sees a
    // live instance that stays silent. That counts as blocked, and listen() below must refuse too.
    EXPECT_EQ(later.forwardToRunning(std::nullopt, {}), InstanceChannel::HandOver::blocked);
    EXPECT_TRUE(later.problem().startsWith(QLatin1String("Kestrow is already running but did not answer")));
    EXPECT_FALSE(later.listen(nullptr));
}

TEST(InstanceChannel, WithoutARuntimeFolderTheSocketIsInAFolderOfThisUserAlone)
{
    test::TempHome home;
    QTemporaryDir temp;
    test::ScopedEnv tmpdir("TMPDIR", temp.path().toUtf8());
    // Removing the variable makes the channel fall back to a folder under TMPDIR named after the
    // user number: for user 1000, kestrow-1000.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    const QString folder = temp.path() + QStringLiteral("/kestrow-%1").arg(::getuid());

    InstanceChannel channel(suite);
    EXPECT_EQ(QFileInfo(channel.serverName()).absolutePath(), folder);
    ASSERT_TRUE(channel.listen(nullptr));
    struct stat st {};
    // lstat looks at the entry itself, so a link in the folder's place would not pass for the
    // folder.
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode has to be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(InstanceChannel, AFolderOthersCanEnterIsNotUsed)
{
    test::TempHome home;
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    struct Case {
        const char* what;
        // Puts something unsuitable at the path the channel will choose; `elsewhere` is a spare
        // path beside it for cases that need a second folder.
        std::function<void(const QString& folder, const QString& elsewhere)> prepare;
        bool needsRoot;
    };
    const Case cases[] = {
        {"open to all", [](const QString& folder, const QString&) {
             QDir().mkpath(folder);
             ::chmod(QFile::encodeName(folder).constData(), 0777);
         }, false},
        {"a link to a private folder", [](const QString& folder, const QString& elsewhere) {
             // The target would be acceptable by itself, being private and owned by this user, so
             // the refusal comes from the link alone.
             QDir().mkpath(elsewhere);
             ::chmod(QFile::encodeName(elsewhere).constData(), 0700);
             QFile::link(elsewhere, folder);
         }, false},
        {"another user's", [](const QString& folder, const QString&) {
             QDir().mkpath(folder);
             ::chmod(QFile::encodeName(folder).constData(), 0700);
             ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::getuid() != 0)
            continue;
        QTemporaryDir temp;
        test::ScopedEnv tmpdir("TMPDIR", temp.path().toUtf8());
        c.prepare(temp.path() + QStringLiteral("/kestrow-%1").arg(::getuid()), temp.path() + QStringLiteral("/elsewhere"));
        InstanceChannel channel(suite);
        // Both directions have to refuse: neither offering a socket in such a folder nor sending
        // files through one.
        EXPECT_FALSE(channel.listen(nullptr));
        EXPECT_EQ(channel.forwardToRunning(std::nullopt, {}), InstanceChannel::HandOver::blocked);
        EXPECT_TRUE(channel.problem().contains(QLatin1String("is not this user's alone")));
    }
}

TEST(InstanceChannel, OnlyThisUserIsAnsweredAndHandedFilesTo)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    test::TempHome home;
    SharedRuntime shared;

    // Another user's program holds the name: no files go to it.
    InstanceChannel channel(suite);
    // Filled in before the fork, so that both processes use the same path.
    const sockaddr_un address = unixAddress(channel.serverName());
    // The child writes one byte once its socket is listening and open to all. Reading that byte
    // below keeps the hand-over from starting too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0)
            ::_exit(101);
        ::chmod(address.sun_path, 0666);
        (void)!::write(ready[1], "r", 1);
        // The squatter reads the request and answers like a willing receiver, so a channel that
        // went by the answer alone would report success.
        const int client = ::accept(fd, nullptr, nullptr);
        char buffer[4096];
        (void)!::read(client, buffer, sizeof(buffer));
        (void)!::write(client, "ok\n", 3);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(channel.forwardToRunning(QStringLiteral("/a/setup.kestrow"), {}), InstanceChannel::HandOver::blocked);
    EXPECT_TRUE(channel.problem().startsWith(QLatin1String("Another user's program")));
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::unlink(address.sun_path);

    // Our instance hears nothing from another user, even through a socket left open to all.
    bool called = false;
    ASSERT_TRUE(channel.listen([&](const std::optional<QString>&, const QStringList&) { called = true; }));
    ::chmod(address.sun_path, 0666);
    // -2 means not finished yet; asAnotherUser() gives -1 or an exit status from 0 to 255. It is
    // atomic because one thread polls it while the other sets it.
    std::atomic<int> status{-2};
    // Waiting for the child blocks its thread, so it happens away from this one, whose event loop
    // has to serve the connection.
    std::thread other([&] {
        status = asAnotherUser([&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
                return 1;
            const char request[] = "{\"import\":\"/tmp/x.kestrow\",\"open\":[]}\n";
            (void)!::write(fd, request, sizeof(request) - 1);
            char answer[8];
            // Each result has its own number: 0 for no answer, 1 for a failed connection, 2 for an
            // answer, and 100 when the change of user failed.
            return ::read(fd, answer, sizeof(answer)) > 0 ? 2 : 0; // closed without an answer
        });
    });
    EXPECT_TRUE(test::waitFor([&] { return status != -2; }));
    other.join();
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(called);
}
