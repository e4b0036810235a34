// Bytes from anyone who reaches the server's port, before any check: the HTTP request parser, the
// routes (the API calls, the WebSocket upgrade at /ws, anything else) and, after an upgrade, the
// WebSocket frames. The whole server runs as it does in production, on its own network loop, on a
// manual clock; each input is written on a fresh loopback connection, which is then half-closed,
// and the server must close it: at once, or for a request it keeps unread (one over the size
// limit), once its time-out has passed.
#include "FuzzSupport.h"
#include "core/Clock.h"
#include "server/HttpFrontend.h"
#include "server/KestrowServer.h"

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <utility>

namespace {
using namespace kestrow;

struct Setup {
    ManualClock clock;
    QTemporaryDir folder{QStringLiteral("/dev/shm/kestrow-fuzz-http.XXXXXX")};
    std::unique_ptr<server::KestrowServer> server;

    Setup()
    {
        Clock::setCurrent(&clock);
        server::ServerConfig config;
        config.listenPort = 0;
        config.database = folder.filePath(QStringLiteral("server.sqlite"));
        config.accessKeySecret = QByteArray(32, 's');
        QString error;
        server = server::KestrowServer::start(config, &error);
        if (!server)
            qFatal("fuzz: the server did not start: %s", qPrintable(error));
    }
};

Setup* setup = nullptr;

// A descriptor closed when it goes.
struct Socket {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(Socket&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Each connection from another loopback address: the half-close leaves this end in TIME_WAIT,
// and a thousand inputs a second would use up one address's ports within a minute.
sockaddr_in nextSource()
{
    static std::uint32_t next = 0;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F010000u | (next++ % 0xFFFEu + 1));
    return source;
}

// connect(), finished also when a signal (libFuzzer's time-out alarm) interrupts it.
bool connectTo(int fd, const sockaddr_in& address)
{
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINTR)
        return false;
    pollfd wait{fd, POLLOUT, 0};
    while (::poll(&wait, 1, 5000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return false;
    errno = error;
    return error == 0 && (wait.revents & POLLOUT);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start();
    setup = new Setup;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(setup->server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Socket s;
    // A local address or port in use is this end's shortage (another source is tried); any other
    // failure means the server's port took no connection.
    for (int attempt = 0;; ++attempt) {
        const sockaddr_in source = nextSource();
        if (s.fd >= 0 && ::bind(s.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0
            && connectTo(s.fd, address))
            break;
        const int error = errno;
        if ((error != EADDRINUSE && error != EADDRNOTAVAIL) || attempt == 100) {
            // Standard output: the fuzzer's runs close standard error.
            std::printf("the server's port took no connection: %s\n", std::strerror(error));
            std::fflush(stdout);
            std::abort();
        }
        s = Socket();
    }
    // The server may answer and close before it has read everything: a failed write is no fault.
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::send(s.fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    ::shutdown(s.fd, SHUT_WR);
    char answer[4096];
    bool timedOut = false;
    for (;;) {
        pollfd wait{s.fd, POLLIN, 0};
        int ready;
        do
            ready = ::poll(&wait, 1, timedOut ? 5000 : 20);
        while (ready < 0 && errno == EINTR);
        if (ready != 1) {
            if (timedOut) {
                std::printf("the server kept a half-closed connection open past its time-out\n");
                std::fflush(stdout);
                std::abort();
            }
            // Past the server's allowance for a connection that is not a WebSocket, and past the
            // next of its sweeps (every 5 s) after that.
            setup->clock.advance(std::chrono::milliseconds(server::HttpFrontend::httpTimeoutMs + 11'000));
            setup->server->settle();
            timedOut = true;
            continue;
        }
        if (::recv(s.fd, answer, sizeof answer, 0) <= 0)
            break;
    }
    return 0;
}
