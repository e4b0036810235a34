/*
 * Runs a child program with a socket as its input and a pipe for its error output. start sets up
 * both, spawns the child and hands the pipe to a reader thread, which delivers lines, reaps the
 * child and wakes waitForExit. mutex_ covers only the exit flag; input_ has no lock, so writeAll
 * and closeInput must not run at the same time.
 */
#include "CardProcess.h"

#include <QByteArray>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrow {
namespace {

// 8388608 bytes, a little more than the 8294405 of a 1920 × 1080 picture packet.
constexpr int socketBufferBytes = 0x800000;

// Owns a file descriptor until released.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership: the destructor then finds -1 and closes nothing.
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A whole 1080p picture fits, so a write rarely waits for the program. The system's maximum
// caps ordinary requests; a privileged process may go past it.
void enlargeBuffer(int fd, int forceOption, int option)
{
    if (::setsockopt(fd, SOL_SOCKET, forceOption, &socketBufferBytes, sizeof socketBufferBytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, option, &socketBufferBytes, sizeof socketBufferBytes);
}

} // namespace

// The input has to close before the join. The reader ends when the child does, and a child still
// waiting for input would keep both waiting.
CardProcess::~CardProcess()
{
    closeInput();
    if (reader_.joinable())
        reader_.join();
}

// The Fd guards close whatever is open on an early return. On success they still close this
// process's copies of the child's ends; if the pipe's write end stayed open here, readStatus would
// never see the end of the child's output.
std::optional<QString> CardProcess::start(const QString& program, const QStringList& arguments, LineHandler onLine,
                                          ExitHandler onExit)
{
    // A dead program must not take the application with it.
    std::signal(SIGPIPE, SIG_IGN);
    int pair[2];
    // Close-on-exec keeps the original descriptors out of the child, while the copies made by dup2
    // below survive. A child holding our end of the socket would never see its input end.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return QStringLiteral("socket");
    Fd ours(pair[0]), theirs(pair[1]);
    for (int fd : pair) {
        enlargeBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
        enlargeBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    }
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        return QStringLiteral("socket");
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    // The child gets the default SIGPIPE action back, and no signal mask of ours.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const QByteArray path = program.toLocal8Bit();
    // Owns the text that argv points into, so it has to outlive the spawn call.
    std::vector<QByteArray> argumentBytes{path};
    for (const QString& argument : arguments)
        argumentBytes.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& argument : argumentBytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself. The path is used as given, without a search
    // through PATH.
    const int failed = ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return QStringLiteral("launch");

    // These fields are set before the thread exists because readStatus uses the pid and the
    // handlers without a lock.
    pid_ = pid;
    input_ = ours.release();
    onLine_ = std::move(onLine);
    onExit_ = std::move(onExit);
    reader_ = std::thread([this, fd = errRead.release()] { readStatus(fd); });
    return std::nullopt;
}

// A read may end in the middle of a line, so the unfinished tail waits in pending: "LAT" followed
// by "E 3" and a newline gives the one line "LATE 3". A last line without a newline is delivered
// as well.
void CardProcess::readStatus(int fd)
{
    QByteArray pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (!line.isEmpty() && onLine_)
                onLine_(QString::fromUtf8(line));
        }
    }
    if (!pending.isEmpty() && onLine_)
        onLine_(QString::fromUtf8(pending));
    ::close(fd);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(mutex_);
        // Set before onExit_ runs, so waitForExit may return while that handler is still working.
        // Joining the reader is what waits for the handler too.
        exited_ = true;
    }
    exitedChanged_.notify_all();
    if (onExit_)
        onExit_();
}

bool CardProcess::writeAll(const void* data, std::size_t size)
{
    if (input_ < 0)
        return false;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // May take only part of the data, and blocks while the socket's buffer is full. The flag
        // turns a vanished reader into an error result instead of a signal.
        const ssize_t n = ::send(input_, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= std::size_t(n);
    }
    return true;
}

void CardProcess::closeInput()
{
    if (input_ >= 0)
        ::close(input_);
    // Makes a second call harmless: the number may by then belong to another descriptor, which
    // must not be closed.
    input_ = -1;
}

// Returns at once if nothing was started or the child is already gone. Close the input first, as
// CardOutput::stop does, or a program that runs until its input ends keeps this waiting.
void CardProcess::waitForExit()
{
    if (pid_ < 0)
        return;
    std::unique_lock lock(mutex_);
    exitedChanged_.wait(lock, [this] { return exited_; });
}

} // namespace kestrow
