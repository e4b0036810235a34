/*
 * Starts cardpipe as a child process, feeds it packets and collects its exit code, output and
 * status lines. A CardBench writes its card description once, into its own temporary folder, and
 * start() passes the path on in an environment variable. run() builds on start() and sees the
 * child through to its end, while a caller of start() drives the child itself, for instance with
 * waitForLine(). The packet functions build the bytes for the child's standard input.
 * StderrCapture is about the test process instead: it redirects that process's own standard error
 * into a file.
 */
#include "CardpipeRun.h"

#include <QFile>
#include <QProcessEnvironment>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kestrow::test {

QString cardpipePath() { return QStringLiteral(CARDPIPE_PATH); }

CardBench::CardBench(const QByteArray& devices) : simulated_(!devices.isEmpty())
{
    // Only empty text turns the simulation off: "[]" is not empty and describes a simulated back
    // end with no cards. The folder goes with the bench, so the bench has to outlive the processes
    // that use it.
    if (!simulated_)
        return;
    QFile file(descriptionPath());
    if (file.open(QIODevice::WriteOnly))
        file.write("{\"devices\":" + devices + "}");
}

std::unique_ptr<QProcess> CardBench::start(const QStringList& arguments) const
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A value inherited from the shell would otherwise switch on a simulation in a bench that
    // wants none.
    environment.remove(QStringLiteral("KESTROW_CARD_SIMULATION"));
    if (simulated_)
        environment.insert(QStringLiteral("KESTROW_CARD_SIMULATION"), descriptionPath());
    process->setProcessEnvironment(environment);
    process->start(cardpipePath(), arguments);
    process->waitForStarted();
    return process;
}

CardpipeResult CardBench::run(const QStringList& arguments, const QByteArray& input) const
{
    auto process = start(arguments);
    qint64 written = 0;
    // The child may exit before it has read everything, as it does after a bad packet, so its
    // state is checked on each round.
    while (written < input.size() && process->state() == QProcess::Running) {
        const qint64 n = process->write(input.constData() + written, input.size() - written);
        if (n < 0)
            break;
        written += n;
        // write() only fills Qt's buffer; with no event loop running, this wait is what moves the
        // bytes into the pipe.
        process->waitForBytesWritten(1000);
    }
    while (process->bytesToWrite() > 0 && process->state() == QProcess::Running)
        process->waitForBytesWritten(1000);
    // The child sees the end of its input here, which is its signal to stop playing.
    process->closeWriteChannel();
    process->waitForFinished(60000);
    CardpipeResult result;
    // A crashed child has no exit code of its own and is reported as -1.
    result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    result.out = process->readAllStandardOutput();
    for (const QByteArray& line : process->readAllStandardError().split('\n'))
        if (!line.isEmpty())
            result.lines << QString::fromUtf8(line);
    return result;
}

QString waitForLine(QProcess& process, const QString& prefix)
{
    // canReadLine() and readLine() follow the current read channel, which is standard output by
    // default. The choice stays in force after the return, so callers go on reading status lines.
    process.setReadChannel(QProcess::StandardError);
    for (;;) {
        // Lines that do not match are consumed and lost to later calls. Draining comes before the
        // state check so that lines already received from a child that has just exited are still
        // seen.
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (line.startsWith(prefix))
                return line;
        }
        if (process.state() != QProcess::Running)
            return {};
        process.waitForReadyRead(1000);
    }
}

StderrCapture::StderrCapture() : saved_(::dup(STDERR_FILENO))
{
    const int file = ::open((dir_.path() + QStringLiteral("/stderr")).toLocal8Bit().constData(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Descriptor 2 becomes a second handle on the file, so the first one can be closed at once.
    if (file >= 0) {
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
}

StderrCapture::~StderrCapture()
{
    if (saved_ >= 0) {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
}

QStringList StderrCapture::logLines() const
{
    QFile file(dir_.path() + QStringLiteral("/stderr"));
    QStringList lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    // The stamp fills positions 1 to 18, which puts "] " at 19 and the message at 21. Lines of
    // another shape are left out.
    for (const QByteArray& line : file.readAll().split('\n')) {
        // "[MM-dd HH:mm:ss.SSS] " before each message.
        if (line.startsWith('[') && line.indexOf("] ") == 19)
            lines << QString::fromUtf8(line.mid(21));
    }
    return lines;
}

bool processGone(int pid)
{
    // Signal 0 delivers nothing and only tests whether the id exists; a zombie still counts as
    // existing, and so does a process that may not be signalled (EPERM). Ids of 0 or less would
    // address process groups, so they give false.
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

QByteArray packetHeader(char kind, quint32 length)
{
    QByteArray header(5, '\0');
    header[0] = kind;
    // The length goes out lowest byte first: 400 is 0x190 and becomes 90 01 00 00.
    for (int i = 0; i < 4; ++i)
        header[1 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return header;
}

QByteArray videoPacket(int width, int height, char fill)
{
    // Four bytes a pixel: 1920 x 1080 makes a body of 8,294,400 bytes.
    return packetHeader('V', quint32(width) * quint32(height) * 4) + QByteArray(width * height * 4, fill);
}

QByteArray audioPacket(const QByteArray& samples)
{
    return packetHeader('A', quint32(samples.size())) + samples;
}

} // namespace kestrow::test
