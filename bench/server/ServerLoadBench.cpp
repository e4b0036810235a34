// Starts kestrow-server and N devices on loopback (each its own WebSocket and Ed25519 key, joined
// with an access key), then lets pairs of devices bounce signed messages through the server and
// prints: connections held, relayed messages per second, relay latency (p50, p99) and the server's
// memory per connection.
//
//   kestrow_server_bench [--devices 2000] [--seconds 10] [--window 2] [--threads 8]
//                        [--account-size 10] [--payload 200] [--think-ms 100]
#include "BenchSupport.h"
#include "server/AccessKeys.h"
#include "server/KestrowServer.h"
#include "server/Store.h"

#include "core/DeviceIdentity.h"
#include "core/KestrowCrypto.h"
#include "core/ProtocolLabels.h"
#include "core/Utf8.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace kestrow;

namespace {

// Reads the monotonic clock, so wall-clock changes cannot distort a latency. Both stamps of a
// message are taken in this process, which makes them comparable even between threads.
std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Swarms on other threads hold this by reference and only read it. After `parse` each value is at
// least 1, and `devices` and `accountSize` are even.
struct Settings {
    int devices = 2000;
    int seconds = 10;
    int window = 2;
    int threads = 8;
    int accountSize = 10;
    int payload = 200;
    int thinkMs = 100;
};

// The link between the main thread and the swarm threads: the swarms add to the counters, while
// the main thread sets the two flags and the delay. Atomics make this work without a lock.
struct Shared {
    std::atomic<int> registered = 0;
    std::atomic<int> refused = 0;
    // Each verified message is answered only while this is set, so clearing it lets the traffic
    // die out by itself.
    std::atomic<bool> bouncing = false;
    std::atomic<bool> measuring = false;
    std::atomic<int> thinkMs = 0; // how long a device waits before it answers
    std::atomic<std::uint64_t> relayed = 0;
    // Counts "unreachable" notices and messages that fail verification. It runs over the whole
    // benchmark, whereas `relayed` restarts with each phase.
    std::atomic<std::uint64_t> dropped = 0;
};

struct DevicePlan {
    QString accessKey;
    int peer; // index of the other device of the pair, within the same swarm
    // True for one device of each pair. If both started, twice `window` messages would circulate.
    bool initiator;
};

// The devices of one client thread.
class Swarm : public QObject {
public:
    // `settings` and `shared` are kept as references and must outlive the swarm.
    Swarm(QUrl url, std::vector<DevicePlan> plans, const Settings& settings, Shared& shared)
        : url_(std::move(url)), plans_(std::move(plans)), settings_(settings), shared_(shared),
          padding_(settings.payload, QLatin1Char('p'))
    {
    }

    // Opens the connections a few at a time, so that the server's accept queue is not swamped.
    void open()
    {
        // Sized once, before any socket exists, because handlers address devices by index. Every
        // identity is also ready before the first connection opens, since sending needs the peer's
        // id as well as the device's own.
        devices_.resize(plans_.size());
        for (std::size_t i = 0; i < plans_.size(); ++i) {
            devices_[i].identity = std::make_unique<DeviceIdentity>(DeviceIdentity::generate());
            devices_[i].pubText = QString::fromLatin1(devices_[i].identity->pub().toBase64());
        }
        openNext(0);
    }

    // Puts `window` messages per pair into circulation. Each verified arrival triggers one answer,
    // so the number in flight stays level without further calls. `bouncing` must already be set,
    // or the first arrivals would go unanswered.
    void begin()
    {
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            if (plans_[i].initiator) {
                for (int w = 0; w < settings_.window; ++w)
                    sendToPeer(int(i));
            }
        }
    }

    // Closes and frees every connection (on the swarm's own thread).
    void release() { devices_.clear(); }

    // A socket is null until its batch is opened, hence the first test. Has to run before
    // `release`, which empties the list, and on the swarm's thread.
    int held() const
    {
        return int(std::count_if(devices_.begin(), devices_.end(), [](const Device& d) {
            return d.socket && d.socket->state() == QAbstractSocket::ConnectedState && d.registered;
        }));
    }

    // The latencies measured so far, handed over and forgotten (on the swarm's thread).
    std::vector<double> takeLatencies() { return std::exchange(latenciesMs_, {}); }

private:
    // The sockets are created and destroyed on the swarm's thread, as Qt requires of objects with
    // thread affinity.
    struct Device {
        std::unique_ptr<DeviceIdentity> identity;
        QString pubText;
        std::unique_ptr<QWebSocket> socket;
        bool registered = false;
    };

    // Opens 25 sockets, then re-arms itself through a 10 ms timer until the list is done. With the
    // defaults a swarm has 250 devices: ten batches, the last starting after about 90 ms. The
    // swarms do this in parallel, so the server sees up to 25 per thread at a time.
    void openNext(std::size_t from)
    {
        const std::size_t end = std::min(devices_.size(), from + 25);
        for (std::size_t i = from; i < end; ++i) {
            auto socket = std::make_unique<QWebSocket>();
            socket->setMaxAllowedIncomingMessageSize(524'288);
            // The handler keeps the index, which also selects the matching entry in `plans_`.
            QObject::connect(socket.get(), &QWebSocket::textMessageReceived, this,
                             [this, i](const QString& text) { received(int(i), text); });
            socket->open(url_);
            devices_[i].socket = std::move(socket);
        }
        if (end < devices_.size())
            QTimer::singleShot(10, this, [this, end] { openNext(end); });
    }

    // Advances one device's side of the protocol. Text that is not a JSON object gives an empty
    // `t` and is ignored, as are message kinds not listed here.
    void received(int index, const QString& text)
    {
        const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString t = m.value(QStringLiteral("t")).toString();
        Device& d = devices_[index];
        if (t == QLatin1String("hello")) {
            // The server's nonce is used twice: signed with the device's key, and fed with the
            // public key into an HMAC keyed by the access key. Both proofs are thus bound to this
            // connection, and the access key itself is not part of the message.
            const QString nonce = m.value(QStringLiteral("nonce")).toString();
            const QString& key = plans_[index].accessKey;
            QJsonObject reg{
                {QStringLiteral("t"), QStringLiteral("register")},
                {QStringLiteral("pub"), d.pubText},
                {QStringLiteral("name"), QStringLiteral("bench %1").arg(index)},
                {QStringLiteral("host"), true},
                {QStringLiteral("sig"), QString::fromLatin1(d.identity->sign(nonce.toUtf8()).toBase64())},
                {QStringLiteral("access"),
                 crypto::hex(crypto::hmac(key.toUtf8(), {nonce.toUtf8(), d.pubText.toUtf8()}))},
            };
            d.socket->sendTextMessage(QString::fromUtf8(QJsonDocument(reg).toJson(QJsonDocument::Compact)));
        } else if (t == QLatin1String("registered")) {
            // The plain flag is used only on this thread, by `held`; the atomic counter beside it
            // is what the main thread polls.
            d.registered = true;
            ++shared_.registered;
        } else if (t == QLatin1String("error")) {
            // Added to `registered` in the main thread's wait, so a refused device does not hold
            // the run up until the timeout.
            ++shared_.refused;
        } else if (t == QLatin1String("from")) {
            handleFrom(index, m);
        } else if (t == QLatin1String("unreachable")) {
            // The lost message is not replaced, so its pair has one fewer in flight from here on.
            ++shared_.dropped;
        }
    }

    // Verified like the signaling client does, then answered with a new signed message.
    void handleFrom(int index, const QJsonObject& m)
    {
        // Taken before the signature check, so latency leaves out the receiver's verification. It
        // does include the sender's signing, because `sent` is stamped before that, and any wait
        // in this thread's event queue.
        const std::int64_t arrived = nowNs();
        const Device& d = devices_[index];
        const QString from = m.value(QStringLiteral("from")).toString();
        const auto pub = decodeBase64(m.value(QStringLiteral("pub")).toString());
        const QJsonObject data = m.value(QStringLiteral("data")).toObject();
        const QString body = data.value(QStringLiteral("body")).toString();
        const auto sig = decodeBase64(data.value(QStringLiteral("sig")).toString());
        // Must match byte for byte what `sendToPeer` signs: label, sender id, recipient id, body.
        // Using the device's own id as recipient makes a message meant for another device fail.
        // The body is taken as received, not serialized again, since that could change its bytes.
        const QByteArray signedBytes = envelopeLabel() + from.toUtf8() + '|' + d.identity->id().toUtf8() + '|'
            + body.toUtf8();
        // The order matters: both decoded values must exist before they are dereferenced. The key
        // must also hash to the claimed sender id, otherwise a valid signature by some other key
        // would pass.
        if (!pub || !sig || DeviceIdentity::id(*pub) != from || !DeviceIdentity::verify(*pub, signedBytes, *sig)) {
            ++shared_.dropped;
            return;
        }
        const double sent = QJsonDocument::fromJson(body.toUtf8()).object().value(QStringLiteral("sent")).toDouble();
        // Messages sent before the measured span but arriving within it count, with their full
        // latency. The division turns nanoseconds into milliseconds: 2,500,000 becomes 2.5.
        if (shared_.measuring) {
            latenciesMs_.push_back(double(arrived - std::int64_t(sent)) / 1e6);
            ++shared_.relayed;
        }
        if (!shared_.bouncing)
            return;
        // The delay is read once, so the test and the timer use the same value. It does not count
        // as latency, because the answer gets its own stamp when it is sent.
        if (const int think = shared_.thinkMs; think > 0)
            QTimer::singleShot(think, this, [this, index] {
                // Checked again because `bouncing` may have been cleared during the delay.
                if (shared_.bouncing)
                    sendToPeer(index);
            });
        else
            sendToPeer(index);
    }

    // Reads the peer's identity without a lock, which works because both devices of a pair belong
    // to the same swarm and thread.
    void sendToPeer(int index)
    {
        const Device& d = devices_[index];
        const Device& peer = devices_[plans_[index].peer];
        QJsonObject body{
            {QStringLiteral("t"), QStringLiteral("bench")},
            {QStringLiteral("sent"), double(nowNs())},
            {QStringLiteral("pad"), padding_},
            {QStringLiteral("ts"), QDateTime::currentMSecsSinceEpoch() / 1000.0},
        };
        // Serialized once; this same text is signed and then embedded as a string in the outer
        // message, so the receiver can verify the exact bytes.
        const QByteArray bodyText = QJsonDocument(body).toJson(QJsonDocument::Compact);
        const QByteArray signedBytes = envelopeLabel() + d.identity->id().toUtf8() + '|'
            + peer.identity->id().toUtf8() + '|' + bodyText;
        const QJsonObject to{
            {QStringLiteral("t"), QStringLiteral("to")},
            {QStringLiteral("to"), peer.identity->id()},
            {QStringLiteral("data"),
             QJsonObject{{QStringLiteral("body"), QString::fromUtf8(bodyText)},
                         {QStringLiteral("sig"), QString::fromLatin1(d.identity->sign(signedBytes).toBase64())}}},
        };
        d.socket->sendTextMessage(QString::fromUtf8(QJsonDocument(to).toJson(QJsonDocument::Compact)));
    }

    static QByteArray envelopeLabel() { return QByteArray(labels::envelope.data(), qsizetype(labels::envelope.size())); }

    QUrl url_;
    std::vector<DevicePlan> plans_;
    const Settings& settings_;
    Shared& shared_;
    QString padding_;
    // Runs parallel to `plans_`: the same index means the same device.
    std::vector<Device> devices_;
    // Touched only on the swarm's thread, which is why the main thread has to ask for it through
    // `takeLatencies` there.
    std::vector<double> latenciesMs_;
};

// Takes the resident size from the kernel's status text, which gives it in kB: a line reading
// "VmRSS: 5120 kB" yields 5120 * 1024 = 5,242,880. Returns 0 if the process is gone or the line is
// absent.
qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// User and system CPU time of a process, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Fields after the command name (which may hold spaces) start at the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const long ticks = sysconf(_SC_CLK_TCK);
    // The list starts at the third field of the stat line, the state, so indexes 11 and 12 are
    // fields 14 and 15: user and system time in clock ticks. At 100 ticks per second, 250 + 50
    // ticks make 3 seconds. Missing fields count as 0.
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(ticks);
}

// Polls `done` while keeping the main thread's events moving, which the server process's signals
// depend on. The condition is tested before the clock, so one that already holds succeeds even
// with a zero timeout. The wait can overrun slightly, by one round of events and sleep.
bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Lets the event loop run for a while.
void pause(int ms)
{
    // The condition never holds, so this runs to the timeout. Unlike a plain sleep, it keeps the
    // server's log output being drained.
    waitFor([] { return false; }, ms);
}

Settings parse(const QCoreApplication& app)
{
    Settings s;
    // The minimum of 1 also catches text that is not a number, which converts to 0. It keeps
    // `thinkMs` above 0 too, the value reserved for the full-speed phase.
    bench::parseWholeOptions(app, {
        {"devices", &s.devices, "concurrent devices (even)"},
        {"seconds", &s.seconds, "measured seconds"},
        {"window", &s.window, "messages in flight per pair"},
        {"threads", &s.threads, "client threads"},
        {"account-size", &s.accountSize, "devices per account (even)"},
        {"payload", &s.payload, "padding characters in each body"},
        {"think-ms", &s.thinkMs, "answer delay in the paced phase"},
    }, 1);
    // Odd values go up by one, 7 to 8. Devices work in pairs, and an even account size keeps both
    // halves of a pair in one account.
    s.devices += s.devices % 2;
    s.accountSize += s.accountSize % 2;
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    // The server runs on Qt's own event loop; so do the devices here, which keeps them quick enough
    // to load the server rather than themselves.
    qputenv("QT_NO_GLIB", "1");
    // Qt chooses its event dispatcher while this is constructed, so the variable above must be set
    // first.
    QCoreApplication app(argc, argv);
    const Settings settings = parse(app);
    // Both ends of every connection live on this machine: this process holds one descriptor per
    // device and the server (started from here, inheriting the limit) another.
    server::raiseOpenFileLimit();

    // Holds the database, the configuration and the server's state folder, and is deleted at the
    // end. Being declared before `serverProcess`, it is destroyed after it.
    QTemporaryDir dir;
    const QString database = dir.filePath(QStringLiteral("bench.db"));
    // Used both to derive the key texts below and in the server's configuration; the two must
    // agree for the devices' keys to be accepted.
    const QByteArray secret = crypto::hex(crypto::random(32)).toUtf8();
    QString error;
    std::vector<QString> keys; // one per account
    {
        // The surrounding block ends the store's life before the server process starts on the same
        // database.
        auto store = server::openSqliteStore(database, &error);
        if (!store) {
            std::fprintf(stderr, "bench: %s\n", qPrintable(error));
            return 1;
        }
        // Rounds up so that a partly filled account gets a key too: 24 devices in accounts of 10
        // give (24 + 9) / 10 = 3 accounts, the last with 4 devices.
        const int accounts = (settings.devices + settings.accountSize - 1) / settings.accountSize;
        for (int a = 0; a < accounts; ++a) {
            const auto account = store->createAccount(QStringLiteral("bench-%1").arg(a), 0);
            const auto key = store->createAccessKey(account->id, server::accesskeys::newSalt(), QStringLiteral("bench"), 0);
            keys.push_back(server::accesskeys::keyText(secret, key->salt));
        }
    }
    // Port 0 lets the system pick a free port; the real one is read from the server's log further
    // down.
    const QJsonObject config{
        {QStringLiteral("listenAddress"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("listenPort"), 0},
        {QStringLiteral("database"), database},
        {QStringLiteral("accessKeySecret"), QString::fromLatin1(secret)},
        {QStringLiteral("ice"), QJsonObject{{QStringLiteral("stunUrls"), QJsonArray{"stun:127.0.0.1:3478"}}}},
        // The benchmark measures the relay, not the flood protection.
        {QStringLiteral("limits"), QJsonObject{{QStringLiteral("messagesPerSecond"), 1e6},
                                               {QStringLiteral("messageBurst"), 1e6}}},
    };
    const QString configPath = bench::writeServerConfig(QDir(dir.path()), config);

    QProcess serverProcess;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_STATE_HOME"), dir.path());
    serverProcess.setProcessEnvironment(environment);
    serverProcess.start(QStringLiteral(KESTROW_SERVER_BINARY), {QStringLiteral("--config"), configPath});
    QString log;
    QRegularExpressionMatch match;
    const QRegularExpression listening(QStringLiteral("listening on \\S+ port (\\d+)"));
    // Output is accumulated because the line may arrive in pieces, and the text doubles as the
    // error report. An exit of the server ends the wait early.
    waitFor([&] {
        log += QString::fromUtf8(serverProcess.readAllStandardError());
        match = listening.match(log);
        return match.hasMatch() || serverProcess.state() == QProcess::NotRunning;
    }, 10'000);
    if (!match.hasMatch()) {
        std::fprintf(stderr, "bench: the server did not start:\n%s\n", qPrintable(log));
        return 1;
    }
    // The server logs each device joining; keep its pipe drained.
    QObject::connect(&serverProcess, &QProcess::readyReadStandardError, [&] { serverProcess.readAllStandardError(); });
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/ws").arg(match.captured(1)));
    const qint64 pid = serverProcess.processId();
    // The baseline for memory per connection, so it has to be read before any device connects.
    const qint64 rssBefore = residentBytes(pid);

    // Pairs never straddle a thread or an account.
    Shared shared;
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<std::unique_ptr<Swarm>> swarms;
    const int pairs = settings.devices / 2;
    for (int t = 0; t < settings.threads; ++t) {
        std::vector<DevicePlan> plans;
        // Deals the pairs out in turn: with 8 threads, thread 3 gets pairs 3, 11, 19 and so on.
        // With more threads than pairs, some swarms stay empty.
        for (int p = t; p < pairs; p += settings.threads) {
            // Pair `p` is devices 2p and 2p + 1. With accounts of 10, pair 4 (devices 8 and 9)
            // falls in account 0 and pair 5 (10 and 11) in account 1.
            const QString& key = keys[std::size_t(p * 2 / settings.accountSize)];
            const int first = int(plans.size());
            // Peer indexes are positions within this swarm's own list, not global device numbers.
            plans.push_back({key, first + 1, true});
            plans.push_back({key, first, false});
        }
        auto thread = std::make_unique<QThread>();
        auto swarm = std::make_unique<Swarm>(url, std::move(plans), settings, shared);
        // Moved before it has any sockets; `open` creates those later on the new thread.
        swarm->moveToThread(thread.get());
        thread->start();
        threads.push_back(std::move(thread));
        swarms.push_back(std::move(swarm));
    }

    QElapsedTimer clock;
    clock.start();
    // Each call is only queued to the swarm's thread, so all swarms start joining together while
    // the clock runs here.
    for (auto& swarm : swarms)
        QMetaObject::invokeMethod(swarm.get(), [s = swarm.get()] { s->open(); });
    // True once every device has an answer, even a refusal. After two minutes the run goes on with
    // whoever has joined, and the report says so.
    const bool allJoined = waitFor([&] { return shared.registered + shared.refused >= settings.devices; }, 120'000);
    const double joinSeconds = double(clock.elapsed()) / 1000.0;
    pause(1000); // device lists settle
    const qint64 rssConnected = residentBytes(pid);

    struct Phase {
        double messagesPerSecond = 0;
        double serverCores = 0;
        std::vector<double> latencies;
    };
    auto takeLatencies = [&] {
        std::vector<double> all;
        for (auto& swarm : swarms) {
            // Blocks until the swarm's thread has run the lambda, so `all` and the swarm's samples
            // are never touched by two threads at once. The threads must still be running their
            // event loops, or this would wait forever.
            QMetaObject::invokeMethod(
                swarm.get(),
                [&, s = swarm.get()] {
                    const std::vector<double> some = s->takeLatencies();
                    all.insert(all.end(), some.begin(), some.end());
                },
                Qt::BlockingQueuedConnection);
        }
        return all;
    };
    // Measures one phase on traffic that is already circulating. The new pace settles first, then
    // leftover samples and the count are discarded, and only then does recording start.
    auto measure = [&](int thinkMs) {
        shared.thinkMs = thinkMs;
        pause(1000); // settles at the new pace
        takeLatencies();
        shared.relayed = 0;
        shared.measuring = true;
        QElapsedTimer elapsed;
        elapsed.start();
        const double cpuBefore = cpuSeconds(pid);
        pause(settings.seconds * 1000);
        // Recording stops before the time is read, so reading latencies or CPU time does not
        // lengthen the measured span.
        shared.measuring = false;
        const double seconds = double(elapsed.elapsed()) / 1000.0;
        Phase phase;
        // CPU seconds per elapsed second: 7.5 over 10 seconds is 0.75, printed as 75% of one core.
        // A server with several busy threads can exceed 1.
        phase.serverCores = (cpuSeconds(pid) - cpuBefore) / seconds;
        phase.messagesPerSecond = double(shared.relayed) / seconds;
        phase.latencies = takeLatencies();
        return phase;
    };

    // Set before any swarm begins, since an arrival that finds it cleared ends its exchange.
    shared.bouncing = true;
    for (auto& swarm : swarms)
        QMetaObject::invokeMethod(swarm.get(), [s = swarm.get()] { s->begin(); });
    // As fast as the devices can answer: the relay's capacity. Then at the pace of devices that take
    // a moment to answer: the latency of a server that is not saturated.
    Phase full = measure(0);
    // The messages started for the first phase keep circulating, so `begin` is not called again.
    Phase paced = measure(settings.thinkMs);
    shared.bouncing = false;
    // Gives messages in flight time to arrive before the sockets go. An answer timer that fires
    // later finds `bouncing` cleared and does nothing.
    pause(500);

    int held = 0;
    for (auto& swarm : swarms) {
        QMetaObject::invokeMethod(
            swarm.get(),
            [&, s = swarm.get()] {
                // Counted after both phases, so connections lost under load show up, and before
                // `release` clears the list. Both run on the swarm's thread, where the sockets
                // live.
                held += s->held();
                s->release();
            },
            Qt::BlockingQueuedConnection);
    }
    // Read before the server is told to stop below, so false means that it exited by itself.
    const bool serverAlive = serverProcess.state() == QProcess::Running;

    std::printf("kestrow-server load benchmark: %d devices (accounts of %d), %d client threads, %d in flight per pair, "
                "%d-character bodies\n",
                settings.devices, settings.accountSize, settings.threads, settings.window, settings.payload);
    std::printf("connections held:            %d of %d%s (joined in %.2f s%s)\n", held, settings.devices,
                serverAlive ? "" : " -- the server exited", joinSeconds, allJoined ? "" : ", some never did");
    auto report = [](const char* what, Phase& phase) {
        std::printf("%s\n  relayed messages per second: %.0f (server busy %.0f%% of one core)\n"
                    "  relay latency:               p50 %.2f ms, p99 %.2f ms (%zu samples)\n",
                    what, phase.messagesPerSecond, phase.serverCores * 100, bench::percentile(phase.latencies, 0.50),
                    bench::percentile(phase.latencies, 0.99), phase.latencies.size());
    };
    report("at full speed (every device answers at once):", full);
    // Kept in a named variable because `report` receives only a pointer into its text.
    const QByteArray pacedTitle =
        QStringLiteral("paced (every device answers after %1 ms):").arg(settings.thinkMs).toUtf8();
    report(pacedTitle.constData(), paced);
    // Divides the growth in resident memory by the connections held at the end: 20 MiB over 2000
    // is about 10.2 KiB. The floor of 1 avoids dividing by zero when none are left.
    std::printf("server memory:               %.1f MiB idle, %.1f MiB with the devices: %.1f KiB per connection\n",
                double(rssBefore) / 1048576.0, double(rssConnected) / 1048576.0,
                double(rssConnected - rssBefore) / 1024.0 / std::max(1, held));
    if (shared.refused || shared.dropped)
        std::printf("refused registrations: %d, unreachable or unverified messages: %llu\n", int(shared.refused),
                    static_cast<unsigned long long>(shared.dropped));

    // A QThread must have finished before it is destroyed. The swarms outlive their threads' event
    // loops, but their sockets were already freed by `release`.
    for (auto& thread : threads) {
        thread->quit();
        thread->wait();
    }
    // Asks the server to stop and allows five seconds; if it is still running then, the QProcess
    // destructor kills it.
    serverProcess.terminate();
    serverProcess.waitForFinished(5000);
    // Succeeds only if every requested device was still connected after the load and the server
    // was running. Speed and latency do not affect the exit status.
    return held == settings.devices && serverAlive ? 0 : 1;
}
