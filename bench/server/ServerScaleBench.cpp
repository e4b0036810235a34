// kestrow-server at scale: the server alone on one core with TLS, tens of thousands of devices from
// load worker processes on other cores. Prints the devices held, the server's memory per idle
// connection, pong and relay latency (p50, p99) with every device pinging every 20 s and relayed
// messages at a fixed rate spread uniformly over the pairs, then the relay rate at full load (the best of a few levels of
// messages in flight), with
// the CPU use of the server and of each load worker (so that it shows which one is the limit).
//
//   kestrow_server_scale_bench [--devices 20000] [--rate 1000] [--seconds 20] [--full-seconds 5]
//                              [--full-pairs 2000] [--workers 4] [--server-core 0] [--first-load-core 1]
//                              [--account-size 10] [--payload 200] [--port 17443]
//
// The load is driven by worker processes forked from this one (one core each), so that only the
// server holds a descriptor for every device: no process needs more than the devices plus a few,
// which is what a per-process descriptor limit allows. The server listens on 127.17.0.1; worker w
// connects from 127.17.1.(w+1), so that no single pair of addresses runs out of ephemeral ports.
// Each worker sends its samples back over a socket pair when this process asks for them; latency is
// timed on one clock, CLOCK_MONOTONIC, which is the same in every process of the machine.
#include "BenchSupport.h"
#include "server/AccessKeys.h"
#include "server/Store.h"

#include "core/DeviceIdentity.h"
#include "core/KestrowCrypto.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace kestrow;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Settings {
    int devices = 20000;
    int rate = 1000;
    int seconds = 20;
    int fullSeconds = 5;
    int fullPairs = 2000;
    int workers = 4;
    int serverCore = 0;
    int firstLoadCore = 1;
    int accountSize = 10;
    int payload = 200;
    int port = 17443;
};

const char* const serverAddress = "127.17.0.1";

constexpr std::int64_t pingIntervalNs = 20'000'000'000;

enum class Phase { joining, idle, paced, full, done };
enum class Stage { connect, tls, websocket, registering, refused };

struct Totals {
    std::atomic<int> registered = 0;
    std::atomic<int> failed = 0;
    std::atomic<int> failedAt[5] = {}; // by Stage
    std::atomic<Phase> phase = Phase::joining;
    std::atomic<std::uint64_t> relayed = 0;
};

struct DeviceSpec {
    DeviceIdentity identity = DeviceIdentity::generate();
    std::string pubText;
    std::string accessKey;
    std::string name;
};

// The devices one load worker drives, on its own io_context and core.
class LoadThread {
public:
    using Stream = websocket::stream<asio::ssl::stream<tcp::socket>>;

    LoadThread(const Settings& settings, Totals& totals, tcp::endpoint server, asio::ip::address source,
               std::vector<const DeviceSpec*> specs, std::vector<int> peers)
        : settings_(settings), totals_(totals), server_(server), source_(source), tls_(asio::ssl::context::tls_client),
          specs_(std::move(specs)), peers_(std::move(peers)), timer_(io_)
    {
        tls_.set_verify_mode(asio::ssl::verify_none);
        SSL_CTX_set_mode(tls_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        padding_.assign(std::size_t(settings.payload), 'p');
    }

    void run(int core)
    {
        thread_ = std::thread([this, core] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(core, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            devices_.resize(specs_.size());
            for (std::size_t i = 0; i < std::min<std::size_t>(specs_.size(), 64); ++i)
                openNext();
            tick();
            for (;;) {
                if (totals_.phase == Phase::full) {
                    // At full load this thread spins instead of sleeping in epoll_wait(): a remote
                    // device is woken on its own machine, and on loopback every wake-up of a sleeping
                    // load thread would be paid for on the server's core, inside its write().
                    // The time spent finding nothing to do does not count as busy.
                    const std::int64_t start = nowNs();
                    if (io_.poll() == 0) {
                        spunNs_ += nowNs() - start;
                        if (io_.stopped())
                            return;
                    }
                } else {
                    // Back here at least every millisecond, with the tick.
                    if (io_.run_one() == 0 || io_.stopped())
                        return;
                }
            }
        });
    }

    void stop()
    {
        asio::post(io_, [this] {
            stopped_ = true;
            timer_.cancel();
            for (auto& d : devices_) {
                if (d.ws) {
                    beast::error_code ignored;
                    beast::get_lowest_layer(*d.ws).close(ignored);
                }
            }
        });
        thread_.join();
    }

    // Measurements, taken between phases (under the lock).
    struct Figures {
        std::vector<double> pongMs;
        std::vector<double> relayMs;
        double cpuSeconds = 0;
    };
    Figures take()
    {
        std::lock_guard lock(mutex_);
        Figures f{std::exchange(pongMs_, {}), std::exchange(relayMs_, {}), cpuSeconds_};
        return f;
    }
    int held() const { return held_; }

private:
    struct Device {
        std::unique_ptr<Stream> ws;
        beast::flat_buffer in;
        std::deque<std::string> out;
        bool writing = false;
        bool registered = false;
        std::int64_t nextPingNs = 0;
        std::int64_t pingSentNs = 0;
    };

    void openNext()
    {
        if (next_ >= specs_.size() || stopped_)
            return;
        const std::size_t i = next_++;
        Device& d = devices_[i];
        d.ws = std::make_unique<Stream>(io_, tls_);
        auto& socket = beast::get_lowest_layer(*d.ws);
        beast::error_code ec;
        socket.open(tcp::v4(), ec);
        const int noPort = 1; // the port is picked at connect(), per destination
        if (!ec)
            setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
        if (!ec)
            socket.bind(tcp::endpoint(source_, 0), ec);
        if (ec) {
            asio::post(io_, [this, i] { failed(i, Stage::connect); });
            return;
        }
        socket.async_connect(server_, [this, i](beast::error_code ec) {
            if (ec)
                return failed(i, Stage::connect);
            Device& d = devices_[i];
            beast::get_lowest_layer(*d.ws).set_option(tcp::no_delay(true));
            d.ws->next_layer().async_handshake(asio::ssl::stream_base::client, [this, i](beast::error_code ec) {
                if (ec)
                    return failed(i, Stage::tls);
                devices_[i].ws->async_handshake("127.0.0.1", "/ws", [this, i](beast::error_code ec) {
                    if (ec)
                        return failed(i, Stage::websocket);
                    read(i);
                });
            });
        });
    }

    void failed(std::size_t i, Stage stage)
    {
        if (!devices_[i].registered && !stopped_) {
            ++totals_.failed;
            ++totals_.failedAt[int(stage)];
        }
        openNext();
    }

    void read(std::size_t i)
    {
        Device& d = devices_[i];
        d.ws->async_read(d.in, [this, i](beast::error_code ec, std::size_t) {
            if (ec) {
                if (devices_[i].registered) {
                    devices_[i].registered = false;
                    --held_;
                }
                return failed(i, Stage::registering);
            }
            Device& d = devices_[i];
            const auto data = d.in.cdata();
            received(i, std::string_view(static_cast<const char*>(data.data()), data.size()));
            d.in.consume(d.in.size());
            read(i);
        });
    }

    static std::string_view field(std::string_view text, std::string_view name)
    {
        const std::string key = "\"" + std::string(name) + "\":";
        const std::size_t at = text.find(key);
        if (at == std::string_view::npos)
            return {};
        std::size_t start = at + key.size();
        if (start < text.size() && text[start] == '"') {
            ++start;
            return text.substr(start, text.find('"', start) - start);
        }
        std::size_t end = start;
        while (end < text.size() && text[end] != ',' && text[end] != '}')
            ++end;
        return text.substr(start, end - start);
    }

    void received(std::size_t i, std::string_view text)
    {
        const std::int64_t arrived = nowNs();
        const std::string_view t = field(text, "t");
        Device& d = devices_[i];
        if (t == "from") {
            const double sent = std::strtod(std::string(field(text, "sent")).c_str(), nullptr);
            const Phase phase = totals_.phase;
            if (phase == Phase::paced || phase == Phase::full) {
                std::lock_guard lock(mutex_);
                relayMs_.push_back(double(arrived - std::int64_t(sent)) / 1e6);
                ++totals_.relayed;
            }
            // At full load every message is answered at once: the pair keeps one in flight.
            if (phase == Phase::full && field(text, "bounce") == "true")
                sendTo(i, true);
        } else if (t == "pong") {
            if (d.pingSentNs) {
                std::lock_guard lock(mutex_);
                if (totals_.phase == Phase::paced)
                    pongMs_.push_back(double(arrived - d.pingSentNs) / 1e6);
                d.pingSentNs = 0;
            }
        } else if (t == "hello") {
            const DeviceSpec& spec = *specs_[i];
            const QByteArray nonce = QByteArray(field(text, "nonce").data(), qsizetype(field(text, "nonce").size()));
            const QByteArray sig = spec.identity.sign(nonce).toBase64();
            const QByteArray proof = crypto::hex(crypto::hmac(QByteArray::fromStdString(spec.accessKey),
                                                              {nonce, QByteArray::fromStdString(spec.pubText)}))
                                         .toUtf8();
            send(i, "{\"t\":\"register\",\"pub\":\"" + spec.pubText + "\",\"name\":\"" + spec.name
                        + "\",\"host\":false,\"sig\":\"" + sig.toStdString() + "\",\"access\":\"" + proof.toStdString()
                        + "\"}");
        } else if (t == "registered") {
            d.registered = true;
            d.nextPingNs = nowNs() + pingIntervalNs; // as clients do, so that a slow join is not taken for silence
            ++held_;
            ++totals_.registered;
            openNext();
        } else if (t == "error") {
            ++totals_.failed;
            ++totals_.failedAt[int(Stage::refused)];
        }
    }

    void sendTo(std::size_t i, bool bounce)
    {
        const int peer = peers_[i];
        if (peer < 0 || !devices_[i].registered)
            return;
        send(i, "{\"t\":\"to\",\"to\":\"" + specs_[std::size_t(peer)]->identity.id().toStdString()
                    + "\",\"data\":{\"sent\":" + std::to_string(nowNs()) + ",\"bounce\":" + (bounce ? "true" : "false")
                    + ",\"pad\":\"" + padding_ + "\"}}");
    }

    void send(std::size_t i, std::string text)
    {
        Device& d = devices_[i];
        d.out.push_back(std::move(text));
        if (!d.writing)
            writeNext(i);
    }

    void writeNext(std::size_t i)
    {
        Device& d = devices_[i];
        if (d.out.empty()) {
            d.writing = false;
            return;
        }
        d.writing = true;
        d.ws->text(true);
        d.ws->async_write(asio::buffer(d.out.front()), [this, i](beast::error_code ec, std::size_t) {
            Device& d = devices_[i];
            d.out.pop_front();
            if (ec) {
                d.out.clear();
                d.writing = false;
                return;
            }
            writeNext(i);
        });
    }

public:
    // Starts the full-load phase: `pairs` of this thread's pairs each put one message in flight.
    void startBouncing(int pairs)
    {
        asio::post(io_, [this, pairs] {
            int started = 0;
            for (std::size_t i = 0; i < devices_.size() && started < pairs; ++i) {
                if (peers_[i] > int(i) && devices_[i].registered) {
                    sendTo(i, true);
                    ++started;
                }
            }
        });
    }

private:
    // Every millisecond: the pings that are due, and this thread's share of the paced relay.
    void tick()
    {
        timer_.expires_after(std::chrono::milliseconds(1));
        timer_.async_wait([this](beast::error_code ec) {
            if (ec || stopped_)
                return;
            const std::int64_t now = nowNs();
            const Phase phase = totals_.phase;
            if ((phase == Phase::paced || phase == Phase::full) && !pingsArmed_) {
                // Spread over one interval from now: pings due while joining must not go out in one burst.
                pingsArmed_ = true;
                std::uniform_int_distribution<std::int64_t> offset(0, pingIntervalNs);
                for (Device& d : devices_)
                    d.nextPingNs = now + offset(random_);
            }
            if (phase != Phase::done) {
                for (std::size_t i = 0; i < devices_.size(); ++i) {
                    Device& d = devices_[i];
                    if (d.registered && now >= d.nextPingNs) {
                        d.nextPingNs += pingIntervalNs;
                        if (!d.pingSentNs) {
                            d.pingSentNs = now;
                            send(i, "{\"t\":\"ping\"}");
                        }
                    }
                }
            }
            if (phase == Phase::paced) {
                // Messages due by now at this thread's share of the rate, from uniformly chosen devices.
                if (!pacedSinceNs_)
                    pacedSinceNs_ = now;
                const double share = double(settings_.rate) / double(settings_.workers);
                const auto due = std::int64_t(double(now - pacedSinceNs_) / 1e9 * share);
                std::uniform_int_distribution<std::size_t> pick(0, devices_.size() - 1);
                for (; pacedSent_ < due; ++pacedSent_)
                    sendTo(pick(random_), false);
            }
            {
                std::lock_guard lock(mutex_);
                cpuSeconds_ = threadCpuSeconds() - double(spunNs_) / 1e9;
            }
            tick();
        });
    }

    const Settings& settings_;
    Totals& totals_;
    tcp::endpoint server_;
    asio::ip::address source_;
    asio::io_context io_{1};
    asio::ssl::context tls_;
    std::vector<const DeviceSpec*> specs_;
    std::vector<int> peers_; // index of each device's pair partner within this thread, -1 when none
    asio::steady_timer timer_;
    std::vector<Device> devices_;
    std::size_t next_ = 0;
    std::atomic<int> held_ = 0;
    bool stopped_ = false;
    std::string padding_;
    std::mt19937_64 random_{std::random_device{}()};
    std::int64_t pacedSinceNs_ = 0;
    std::int64_t pacedSent_ = 0;
    bool pingsArmed_ = false;
    std::mutex mutex_;
    std::vector<double> pongMs_;
    std::vector<double> relayMs_;
    double cpuSeconds_ = 0;
    std::int64_t spunNs_ = 0;
    std::thread thread_;
};

// A file of /proc opened once, before the devices join: by then this process may have no
// descriptor left to open it with.
class ProcFile {
public:
    explicit ProcFile(const QString& path) : fd_(::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC)) {}
    ~ProcFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ProcFile(const ProcFile&) = delete;
    ProcFile& operator=(const ProcFile&) = delete;

    QByteArray read() const
    {
        char buffer[8192];
        const ssize_t n = fd_ >= 0 ? ::pread(fd_, buffer, sizeof buffer, 0) : -1;
        return n > 0 ? QByteArray(buffer, qsizetype(n)) : QByteArray();
    }

private:
    int fd_;
};

qint64 residentBytes(const ProcFile& status)
{
    for (const QByteArray& line : status.read().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

double processCpuSeconds(const ProcFile& stat)
{
    const QByteArray text = stat.read();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        sleepMs(20);
    }
    return true;
}

Settings parse(const QCoreApplication& app)
{
    Settings s;
    bench::parseWholeOptions(app, {
        {"devices", &s.devices, "connected devices"},
        {"rate", &s.rate, "relayed messages per second in the paced phase"},
        {"seconds", &s.seconds, "length of the paced phase (a full ping round is 20 s)"},
        {"full-seconds", &s.fullSeconds, "length of the full-load phase"},
        {"full-pairs", &s.fullPairs, "most pairs bouncing a message at full load (also tried: an eighth, a quarter, half)"},
        {"workers", &s.workers, "load worker processes, one core each"},
        {"server-core", &s.serverCore, "the core the server is pinned to"},
        {"first-load-core", &s.firstLoadCore, "the first of the load workers' cores"},
        {"account-size", &s.accountSize, "devices per account (even)"},
        {"payload", &s.payload, "padding characters in each relayed message"},
        {"port", &s.port, "the server's port on 127.17.0.1"},
    }, 0);
    s.devices = std::max(2, s.devices + s.devices % 2);
    s.accountSize = std::max(2, s.accountSize + s.accountSize % 2);
    s.workers = std::max(1, s.workers);
    return s;
}


void pinTo(int firstCore, int count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = firstCore; c < firstCore + count; ++c)
        CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// What the coordinator asks a worker, and what the worker answers (both over a socket pair).
enum class Command : char { go, counts, phase, bounce, take, stop };

struct Request {
    Command command;
    std::int32_t argument; // the port, the phase or the pairs to bounce
};

struct Answer {
    std::int32_t registered = 0;
    std::int32_t failed = 0;
    std::int32_t failedAt[5] = {};
    std::int32_t held = 0;
    double cpuSeconds = 0;
    std::uint32_t pongSamples = 0; // followed by that many doubles, then the relay samples
    std::uint32_t relaySamples = 0;
};

// Moves all `size` bytes through `transfer` (read or write), going on after interruptions.
template <class Bytes, class Transfer>
bool transferAll(int fd, Bytes* data, std::size_t size, Transfer transfer)
{
    auto* at = data;
    while (size) {
        const ssize_t n = transfer(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= std::size_t(n);
    }
    return true;
}

bool readAll(int fd, void* data, std::size_t size) { return transferAll(fd, static_cast<char*>(data), size, ::read); }

bool writeAll(int fd, const void* data, std::size_t size)
{
    return transferAll(fd, static_cast<const char*>(data), size, ::write);
}

// One load worker: its share of the pairs (pairs 2k and 2k+1 go to worker k % workers), from its
// own source address, until the coordinator says stop.
int runWorker(const Settings& settings, int worker, const std::vector<DeviceSpec>& specs, int channel)
{
    pinTo(settings.firstLoadCore + worker, 1);
    std::vector<const DeviceSpec*> mine;
    std::vector<int> peers;
    for (int pair = worker; pair < settings.devices / 2; pair += settings.workers) {
        const int local = int(mine.size());
        mine.push_back(&specs[std::size_t(2 * pair)]);
        mine.push_back(&specs[std::size_t(2 * pair + 1)]);
        peers.push_back(local + 1);
        peers.push_back(local);
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(limit.rlim_max, rlim_t(mine.size()) + 256);
    setrlimit(RLIMIT_NOFILE, &limit);

    Totals totals;
    std::unique_ptr<LoadThread> load;
    Request request{};
    while (readAll(channel, &request, sizeof request)) {
        Answer answer;
        LoadThread::Figures figures;
        switch (request.command) {
        case Command::go: {
            const tcp::endpoint server(asio::ip::make_address(serverAddress), static_cast<unsigned short>(request.argument));
            const auto source = asio::ip::make_address("127.17.1." + std::to_string(worker + 1));
            load = std::make_unique<LoadThread>(settings, totals, server, source, mine, peers);
            load->run(settings.firstLoadCore + worker);
            break;
        }
        case Command::phase:
            totals.phase = Phase(request.argument);
            break;
        case Command::bounce:
            if (load)
                load->startBouncing(request.argument);
            break;
        case Command::take:
            if (load)
                figures = load->take();
            break;
        case Command::stop:
            if (load)
                load->stop();
            load.reset();
            break;
        case Command::counts:
            break;
        }
        answer.registered = totals.registered;
        answer.failed = totals.failed;
        for (int i = 0; i < 5; ++i)
            answer.failedAt[i] = totals.failedAt[i];
        answer.held = load ? load->held() : 0;
        answer.cpuSeconds = figures.cpuSeconds;
        answer.pongSamples = std::uint32_t(figures.pongMs.size());
        answer.relaySamples = std::uint32_t(figures.relayMs.size());
        if (!writeAll(channel, &answer, sizeof answer)
            || !writeAll(channel, figures.pongMs.data(), figures.pongMs.size() * sizeof(double))
            || !writeAll(channel, figures.relayMs.data(), figures.relayMs.size() * sizeof(double)))
            break;
        if (request.command == Command::stop)
            break;
    }
    return 0;
}

// The coordinator's side of one worker.
class Worker {
public:
    Worker(pid_t pid, int channel) : pid_(pid), channel_(channel) {}
    ~Worker()
    {
        ::close(channel_); // a worker still running ends when its channel does
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    int channel() const { return channel_; }

    struct Reply {
        Answer answer;
        std::vector<double> pongMs;
        std::vector<double> relayMs;
    };
    Reply ask(Command command, int argument = 0)
    {
        Reply reply;
        const Request request{command, argument};
        if (!writeAll(channel_, &request, sizeof request) || !readAll(channel_, &reply.answer, sizeof reply.answer))
            return reply;
        reply.pongMs.resize(reply.answer.pongSamples);
        reply.relayMs.resize(reply.answer.relaySamples);
        readAll(channel_, reply.pongMs.data(), reply.pongMs.size() * sizeof(double));
        readAll(channel_, reply.relayMs.data(), reply.relayMs.size() * sizeof(double));
        return reply;
    }

private:
    pid_t pid_;
    int channel_;
};

// Forks the load workers. Called before this process starts any thread, so that each child is a
// plain copy (with every device's keys) that drives its share of the devices.
std::vector<std::unique_ptr<Worker>> forkWorkers(const Settings& settings, const std::vector<DeviceSpec>& specs)
{
    std::vector<std::unique_ptr<Worker>> workers;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int w = 0; w < settings.workers; ++w) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            break;
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(pair[0]);
            // Only the coordinator holds the other workers' channels: they end when it goes.
            for (const auto& other : workers)
                ::close(other->channel());
            _exit(runWorker(settings, w, specs, pair[1]));
        }
        ::close(pair[1]);
        if (pid < 0) {
            ::close(pair[0]);
            break;
        }
        workers.push_back(std::make_unique<Worker>(pid, pair[0]));
    }
    return workers;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const Settings settings = parse(app);
    // Only the server holds a descriptor for every device (it inherits this process's limit); each
    // worker raises its own as far as its share needs.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t serverWants = rlim_t(settings.devices) + 64;
    limit.rlim_cur = std::min(limit.rlim_max, std::max(limit.rlim_cur, serverWants));
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < serverWants)
        std::fprintf(stderr, "bench: the server's descriptor limit is %llu (the hard limit here): it can hold "
                             "that many devices less its own descriptors\n",
                     static_cast<unsigned long long>(limit.rlim_cur));

    QTemporaryDir dir;
    QProcess openssl;
    openssl.setWorkingDirectory(dir.path());
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1"});
    if (!openssl.waitForFinished(30'000) || openssl.exitCode() != 0) {
        std::fprintf(stderr, "bench: openssl failed\n");
        return 1;
    }

    const QString database = dir.filePath(QStringLiteral("bench.db"));
    const QByteArray secret = crypto::hex(crypto::random(32)).toUtf8();
    std::vector<DeviceSpec> specs(std::size_t(settings.devices));
    {
        QString error;
        auto store = server::openSqliteStore(database, &error);
        if (!store) {
            std::fprintf(stderr, "bench: %s\n", qPrintable(error));
            return 1;
        }
        std::string key;
        for (int i = 0; i < settings.devices; ++i) {
            if (i % settings.accountSize == 0) {
                const auto account = store->createAccount(QStringLiteral("bench-%1").arg(i / settings.accountSize), 0);
                const auto record =
                    store->createAccessKey(account->id, server::accesskeys::newSalt(), QStringLiteral("bench"), 0);
                key = server::accesskeys::keyText(secret, record->salt).toStdString();
            }
            DeviceSpec& spec = specs[std::size_t(i)];
            spec.pubText = spec.identity.pub().toBase64().toStdString();
            spec.accessKey = key;
            spec.name = "bench " + std::to_string(i);
        }
    }
    std::vector<std::unique_ptr<Worker>> workers = forkWorkers(settings, specs);
    if (int(workers.size()) != settings.workers) {
        std::fprintf(stderr, "bench: could not start the load workers\n");
        return 1;
    }
    // This process only waits and counts: on the load cores, away from the server's.
    pinTo(settings.firstLoadCore, settings.workers);

    const QJsonObject config{
        {QStringLiteral("listenAddress"), QString::fromLatin1(serverAddress)},
        {QStringLiteral("listenPort"), settings.port},
        {QStringLiteral("database"), database},
        {QStringLiteral("tlsCertificate"), dir.filePath(QStringLiteral("cert.pem"))},
        {QStringLiteral("tlsPrivateKey"), dir.filePath(QStringLiteral("key.pem"))},
        {QStringLiteral("accessKeySecret"), QString::fromLatin1(secret)},
        {QStringLiteral("ice"), QJsonObject{{QStringLiteral("stunUrls"), QJsonArray{"stun:127.0.0.1:3478"}}}},
        // Measured here is the relay, not the flood protection.
        {QStringLiteral("limits"), QJsonObject{{QStringLiteral("messagesPerSecond"), 1e6},
                                               {QStringLiteral("messageBurst"), 1e6}}},
    };
    const QString configPath = bench::writeServerConfig(QDir(dir.path()), config);

    // The server on its one core, its log into a file (the load must not read it).
    QProcess serverProcess;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_STATE_HOME"), dir.path());
    serverProcess.setProcessEnvironment(environment);
    serverProcess.setStandardInputFile(QProcess::nullDevice());
    serverProcess.setStandardOutputFile(QProcess::nullDevice());
    serverProcess.setStandardErrorFile(dir.filePath(QStringLiteral("stderr.log")));
    serverProcess.start(QStringLiteral("taskset"), {QStringLiteral("-c"), QString::number(settings.serverCore),
                                                    QStringLiteral(KESTROW_SERVER_BINARY), QStringLiteral("--config"),
                                                    configPath});
    const QRegularExpression listening(QStringLiteral("listening on \\S+ port (\\d+)"));
    QRegularExpressionMatch match;
    waitUntil([&] {
        QFile log(dir.filePath(QStringLiteral("stderr.log")));
        log.open(QIODevice::ReadOnly);
        match = listening.match(QString::fromUtf8(log.readAll()));
        return match.hasMatch() || serverProcess.state() == QProcess::NotRunning;
    }, 10'000);
    if (!match.hasMatch()) {
        std::fprintf(stderr, "bench: the server did not start\n");
        return 1;
    }
    const qint64 pid = serverProcess.processId();
    const ProcFile serverStatus(QStringLiteral("/proc/%1/status").arg(pid));
    const ProcFile serverStat(QStringLiteral("/proc/%1/stat").arg(pid));
    const ProcFile serverLimits(QStringLiteral("/proc/%1/limits").arg(pid));
    const QString serverFds = QStringLiteral("/proc/%1/fd").arg(pid);
    const int ownDescriptors = int(QDir(serverFds).entryList(QDir::NoDotAndDotDot | QDir::System).size());
    sleepMs(500);
    const qint64 rssBefore = residentBytes(serverStatus);

    auto askAll = [&](Command command, int argument = 0) {
        std::vector<Worker::Reply> replies;
        for (const auto& w : workers)
            replies.push_back(w->ask(command, argument));
        return replies;
    };
    auto sum = [](const std::vector<Worker::Reply>& replies, std::int32_t Answer::*field) {
        int total = 0;
        for (const auto& r : replies)
            total += r.answer.*field;
        return total;
    };

    const auto joinStart = std::chrono::steady_clock::now();
    askAll(Command::go, match.captured(1).toInt());
    std::vector<Worker::Reply> counts;
    waitUntil([&] {
        counts = askAll(Command::counts);
        return sum(counts, &Answer::registered) + sum(counts, &Answer::failed) >= settings.devices;
    }, 600'000);
    const double joinSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - joinStart).count();
    counts = askAll(Command::counts);
    const int held = sum(counts, &Answer::held);
    QByteArray limitLine;
    for (const QByteArray& line : serverLimits.read().split('\n')) {
        if (line.startsWith("Max open files"))
            limitLine = line.simplified();
    }
    std::printf("devices held:               %d of %d (joined in %.1f s, TLS, server pinned to core %d, %d load "
                "workers on cores %d-%d)\n",
                held, settings.devices, joinSeconds, settings.serverCore, settings.workers, settings.firstLoadCore,
                settings.firstLoadCore + settings.workers - 1);
    std::printf("  server descriptors:         %d of its own before the devices; %s\n", ownDescriptors,
                limitLine.constData());
    if (sum(counts, &Answer::failed)) {
        int at[5] = {};
        for (const auto& r : counts)
            for (int i = 0; i < 5; ++i)
                at[i] += r.answer.failedAt[i];
        std::printf("  failed joins: %d at connect, %d in TLS, %d in the upgrade, %d registering, %d refused\n", at[0],
                    at[1], at[2], at[3], at[4]);
    }

    askAll(Command::phase, int(Phase::idle));
    sleepMs(3000);
    const qint64 rssIdle = residentBytes(serverStatus);
    std::printf("server memory:              %.1f MiB before, %.1f MiB with the devices idle: %.1f KiB per connection\n",
                double(rssBefore) / 1048576.0, double(rssIdle) / 1048576.0,
                held ? double(rssIdle - rssBefore) / 1024.0 / double(held) : 0.0);

    auto loadCpu = [&] {
        std::vector<double> cpu;
        for (const auto& r : askAll(Command::take))
            cpu.push_back(r.answer.cpuSeconds);
        return cpu;
    };
    // Prints one phase's figures; returns its relayed messages per second.
    auto report = [&](const char* title, double seconds, double serverCpuBefore, const std::vector<double>& loadBefore) {
        std::vector<double> pong;
        std::vector<double> relay;
        std::vector<double> loadBusy;
        const std::vector<Worker::Reply> replies = askAll(Command::take);
        for (std::size_t w = 0; w < replies.size(); ++w) {
            pong.insert(pong.end(), replies[w].pongMs.begin(), replies[w].pongMs.end());
            relay.insert(relay.end(), replies[w].relayMs.begin(), replies[w].relayMs.end());
            loadBusy.push_back((replies[w].answer.cpuSeconds - loadBefore[w]) / seconds * 100.0);
        }
        const double serverBusy = (processCpuSeconds(serverStat) - serverCpuBefore) / seconds * 100.0;
        std::printf("%s\n", title);
        std::printf("  relayed messages per second: %.0f\n", double(relay.size()) / seconds);
        std::printf("  relay latency:               p50 %.2f ms, p99 %.2f ms (%zu samples)\n", bench::percentile(relay, 0.5),
                    bench::percentile(relay, 0.99), relay.size());
        if (!pong.empty())
            std::printf("  pong latency:                p50 %.2f ms, p99 %.2f ms (%zu samples)\n", bench::percentile(pong, 0.5),
                        bench::percentile(pong, 0.99), pong.size());
        std::printf("  server busy:                 %.0f%% of its core\n", serverBusy);
        std::printf("  load workers busy:          ");
        for (double b : loadBusy)
            std::printf(" %.0f%%", b);
        std::printf(" (one core each)\n");
        return double(relay.size()) / seconds;
    };

    // Paced: pings every 20 s from every device, and `rate` relayed messages a second.
    std::vector<double> loadBefore = loadCpu();
    double serverBefore = processCpuSeconds(serverStat);
    auto phaseStart = std::chrono::steady_clock::now();
    askAll(Command::phase, int(Phase::paced));
    sleepMs(settings.seconds * 1000);
    askAll(Command::phase, int(Phase::idle));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart).count();
    sleepMs(200); // the last messages arrive
    char title[128];
    std::snprintf(title, sizeof title, "paced (%d relayed messages/s over random pairs, every device pinging every 20 s):",
                  settings.rate);
    report(title, seconds, serverBefore, loadBefore);

    // Full load: pairs bounce a message back at once. More messages in flight than the server can
    // turn around only queue (each then waits for delayed ACKs), so the rate is taken at a few
    // levels up to --full-pairs and the best is the server's full-load rate.
    double bestRate = 0;
    int bestPairs = 0;
    for (int pairs : {settings.fullPairs / 8, settings.fullPairs / 4, settings.fullPairs / 2, settings.fullPairs}) {
        if (pairs < settings.workers)
            continue;
        askAll(Command::phase, int(Phase::full));
        askAll(Command::bounce, pairs / settings.workers);
        sleepMs(500); // up to speed
        loadBefore = loadCpu();
        serverBefore = processCpuSeconds(serverStat);
        phaseStart = std::chrono::steady_clock::now();
        sleepMs(settings.fullSeconds * 1000);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart).count();
        std::snprintf(title, sizeof title, "full load (%d pairs each bouncing one message):", pairs);
        const double rate = report(title, seconds, serverBefore, loadBefore);
        if (rate > bestRate)
            bestRate = rate, bestPairs = pairs;
        askAll(Command::phase, int(Phase::idle));
        sleepMs(300); // the messages still in flight arrive and are not answered
    }
    std::printf("full-load rate:               %.0f relayed messages/s (with %d pairs in flight)\n", bestRate, bestPairs);
    askAll(Command::phase, int(Phase::done));

    askAll(Command::stop);
    workers.clear();
    serverProcess.terminate();
    serverProcess.waitForFinished(10'000);
    return 0;
}
