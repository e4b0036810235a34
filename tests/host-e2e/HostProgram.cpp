/*
 * Prepares and runs two child processes for a session test: a signaling server and a host that
 * connects to it. The server is set up by one-shot commands working in a temporary folder, then
 * serves from that folder, and its address is read from its log. The host's settings, secrets and
 * identity are first written by this process under a profile name, which start() later hands to
 * the program. From then on the host is watched from outside, through its log and /proc.
 */
#include "HostProgram.h"

#include "account/AppCore.h"
#include "core/KestrowCrypto.h"
#include "host/HostModel.h"
#include "host/PairedDevice.h"
#include "Waiting.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <unistd.h>

namespace kestrow::test {

SignalingServer::SignalingServer()
{
    config_ = dir_.filePath(QStringLiteral("server.json"));
    if (!run({QStringLiteral("init-config"), config_}))
        return;
    QFile file(config_);
    if (!file.open(QIODevice::ReadWrite))
        return;
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    // Port 0 lets the kernel pick a free port, so the real one has to be read from the log below.
    config[QStringLiteral("listenPort")] = 0;
    config[QStringLiteral("listenAddress")] = QStringLiteral("127.0.0.1");
    // Reading left the position at the end; resize(0) moves it back to the start and drops the old
    // text, whose tail would otherwise survive a shorter new one.
    file.resize(0);
    file.write(QJsonDocument(config).toJson());
    file.close();
    const QString setup = dir_.filePath(QStringLiteral("test.kestrow"));
    if (!run({QStringLiteral("--config"), config_, QStringLiteral("create-account"), QStringLiteral("Test")})
        || !run({QStringLiteral("--config"), config_, QStringLiteral("create-access-key"), QStringLiteral("Test"), setup}))
        return;
    QFile setupFile(setup);
    if (!setupFile.open(QIODevice::ReadOnly))
        return;
    accessKey_ = QJsonDocument::fromJson(setupFile.readAll()).object().value(QStringLiteral("accessKey")).toString();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_STATE_HOME"), dir_.path());
    serving_.setProcessEnvironment(environment);
    serving_.setWorkingDirectory(dir_.path());
    serving_.start(QStringLiteral(KESTROW_SERVER_BINARY), {QStringLiteral("--config"), config_, QStringLiteral("serve")});
    const QRegularExpression listening(QStringLiteral("listening on \\S+ port (\\d+)"));
    QRegularExpressionMatch match;
    waitFor([&] {
        log_ += QString::fromUtf8(serving_.readAllStandardError());
        match = listening.match(log_);
        return match.hasMatch() || serving_.state() == QProcess::NotRunning;
    });
    if (match.hasMatch())
        url_ = QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(match.captured(1)));
}

SignalingServer::~SignalingServer()
{
    if (serving_.state() != QProcess::NotRunning) {
        serving_.terminate();
        serving_.waitForFinished(5000);
    }
}

bool SignalingServer::run(const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_STATE_HOME"), dir_.path());
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(dir_.path());
    process.start(QStringLiteral(KESTROW_SERVER_BINARY), arguments);
    process.waitForFinished(30'000);
    log_ += QString::fromUtf8(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

HostProgram::HostProgram(const QString& profile, const QUrl& server, const QString& accessKey,
                         const QString& password, const PairedViewer& viewer)
    : profile_(profile)
{
    const QByteArray saved = qgetenv("KESTROW_PROFILE");
    qputenv("KESTROW_PROFILE", profile.toUtf8());
    {
        // The block destroys host and core before the variable is put back, and before start() can
        // open the same profile in another process.
        AppCore core;
        id_ = core.identity().id();
        pub_ = core.identity().pub();
        const auto prefs = core.env().defaults();
        prefs->setValue(QStringLiteral("serverURL"), server.toString());
        prefs->setValue(QStringLiteral("deviceName"), QStringLiteral("Studio Desk"));
        prefs->sync();
        core.env().secrets().setString(QStringLiteral("accessKey"), accessKey);
        core.env().secrets().set(QStringLiteral("paired"),
                                 encodePairedList({PairedDevice{viewer.id, QString::fromLatin1(viewer.pub.toBase64()),
                                                                viewer.name, 800'000'000.0}}));
        HostModel host(core);
        host.setAllowControl(true);
        host.setPassword(password);
    }
    // A null value means the variable was not set at all, which differs from set but empty.
    if (saved.isNull())
        qunsetenv("KESTROW_PROFILE");
    else
        qputenv("KESTROW_PROFILE", saved);
}

HostProgram::~HostProgram()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(10'000))
            process_.kill();
        process_.waitForFinished(5000);
    }
}

// The launcher's words go in front: {"taskset", "-c", "0"} runs taskset with the program as its
// last arguments, and an empty list runs the program itself. pid() is that of the process started
// here, so a launcher has to replace itself with the program, as taskset does, or the /proc counts
// would describe the launcher.
bool HostProgram::start(const QStringList& launcher)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTROW_PROFILE"), profile_);
    process_.setProcessEnvironment(environment);
    QStringList command = launcher;
    command << QStringLiteral(KESTROW_PROGRAM) << QStringLiteral("--no-window");
    process_.start(command.takeFirst(), command);
    return process_.waitForStarted(10'000);
}

QString HostProgram::log()
{
    log_ += QString::fromUtf8(process_.readAllStandardError());
    return log_;
}

// The kernel ends each comm with a newline, hence the trimming. A thread that ends between the
// listing and the open is skipped. An ended process also gives 0, so check running() as well.
int HostProgram::threadsNamed(const QString& name) const
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid()));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name)
            ++count;
    }
    return count;
}

// Joins two views by inode: the kernel's UDP tables and the process's descriptors. /proc/net shows
// the caller's network namespace, so the host must share it.
int HostProgram::udpSockets() const
{
    QSet<QString> udp;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine();
        while (!file.atEnd()) {
            const QStringList fields = QString::fromLatin1(file.readLine()).simplified().split(QLatin1Char(' '));
            if (fields.size() > 9)
                udp.insert(fields[9]);
        }
    }
    int count = 0;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid()));
    const QRegularExpression socket(QStringLiteral("^socket:\\[(\\d+)\\]$"));
    // Socket descriptors are links to no real path; QDir lists such broken links only with the
    // System filter.
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[256] = {};
        // readlink adds no terminator, so the length is passed on; a descriptor closed meanwhile
        // gives -1, an empty text and no match.
        const ssize_t length = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof target - 1);
        const auto match = socket.match(QString::fromLatin1(target, length > 0 ? length : 0));
        if (match.hasMatch() && udp.contains(match.captured(1)))
            ++count;
    }
    return count;
}

} // namespace kestrow::test
