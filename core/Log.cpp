/*
 * Formats a message into one timestamped line and hands it to a single shared sink, which writes
 * standard error on the calling thread and queues the file write for a worker. The log file is
 * opened by the first queued write, so its path is worked out then, not at startup. Flushing and
 * normal process exit both wait for the queue to empty.
 */
#include "Log.h"

#include "SerialQueue.h"
#include "XdgPaths.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace kestrow {
namespace {

// write may accept part of the data, so this advances past what was taken until nothing is left.
// An interrupted call is repeated; another error drops the rest.
void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// The process-wide log sink. Never destroyed, so that logging from static destructors and other
// threads at exit stays safe; an exit handler drains the queue instead.
class LogSink {
public:
    static LogSink& instance()
    {
        static LogSink* sink = [] {
            auto* s = new LogSink;
            std::atexit([] { LogSink::instance().queue_.drain(); });
            return s;
        }();
        return *sink;
    }

    void write(QByteArray line)
    {
        // Must come before submit, because the lambda takes the line's buffer by move.
        writeAll(STDERR_FILENO, line.constData(), static_cast<size_t>(line.size()));
        queue_.submit([this, line = std::move(line)] {
            if (!opened_) {
                // Set before the open is tried, so a failed open is not repeated and later lines
                // reach standard error alone.
                opened_ = true;
                fd_ = logfile::openForAppend(logfile::path());
            }
            if (fd_ >= 0)
                writeAll(fd_, line.constData(), static_cast<size_t>(line.size()));
        });
    }

    void flush() { queue_.drain(); }

private:
    SerialQueue queue_{"kestrow.log"};
    bool opened_ = false; // touched only on the queue
    int fd_ = -1;
};

} // namespace

void klog(const QString& message)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("MM-dd HH:mm:ss.zzz"));
    QByteArray line;
    // The stamp takes 18 characters and the brackets, space and newline 4 more, so 24 covers an
    // ASCII message; other text may make the array grow.
    line.reserve(message.size() + 24);
    line += '[';
    line += stamp.toUtf8();
    line += "] ";
    line += message.toUtf8();
    line += '\n';
    LogSink::instance().write(std::move(line));
}

void klog(std::string_view message)
{
    klog(QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
}

void klogFlush() { LogSink::instance().flush(); }

namespace logfile {

QString path()
{
    QString suffix;
    if (qEnvironmentVariableIsSet("KESTROW_PROFILE"))
        suffix = QLatin1Char('-') + qEnvironmentVariable("KESTROW_PROFILE");
    return xdg::stateHome() + QStringLiteral("/Kestrow") + suffix + QStringLiteral(".log");
}

int openForAppend(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    const QFileInfo info(path);
    const qint64 size = info.exists() ? info.size() : 0;
    // The size is checked only at opening: 5,000,000 bytes are kept and may grow further,
    // 5,000,001 are emptied.
    const bool keep = info.isFile() && size >= 1 && size <= maxKeptSize;
    QDir().mkpath(info.absolutePath());
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (!keep)
        flags |= O_TRUNC;
    return ::open(native.constData(), flags, 0644);
}

} // namespace logfile
} // namespace kestrow
