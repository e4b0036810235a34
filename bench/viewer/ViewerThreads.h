#pragma once
// Moves the viewer's threads of the one-process benchmark onto cores of their own, so that host
// and viewer each run on two cores as two computers would. The viewer's threads are told by name:
// the main thread (the remote view and the event loop), the jitter buffers' (depayloading and
// decoding) and Qt's pooled ones (conversion); everything else stays where the process started,
// with the host: the capture, the encoder, the drawing on the host display and its X server.
#include <sched.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSet>

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrow::bench {

class ViewerThreads {
public:
    // `cores`: "2,3" or "2-3"; empty leaves every thread where it is.
    explicit ViewerThreads(const QString& cores)
    {
        CPU_ZERO(&set_);
        for (const QString& part : cores.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QStringList range = part.split(QLatin1Char('-'));
            const int from = range.value(0).toInt(), to = range.value(range.size() - 1).toInt();
            for (int core = from; core <= to; ++core)
                CPU_SET(core, &set_);
        }
        if (CPU_COUNT(&set_) == 0)
            return;
        thread_ = std::thread([this] {
            while (!stop_) {
                pinNew();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~ViewerThreads()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool active() const { return CPU_COUNT(&set_) > 0; }

private:
    void pinNew()
    {
        const QString tasks = QStringLiteral("/proc/self/task");
        for (const QString& entry : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const pid_t tid = entry.toInt();
            if (pinned_.contains(tid))
                continue;
            QFile comm(tasks + QLatin1Char('/') + entry + QStringLiteral("/comm"));
            if (!comm.open(QIODevice::ReadOnly))
                continue;
            const QByteArray name = comm.readAll().trimmed();
            const bool viewer = tid == getpid() || name == "rtpjitterbuffer" || name == "Thread (pooled)";
            if (viewer && sched_setaffinity(tid, sizeof set_, &set_) == 0)
                pinned_.insert(tid);
        }
    }

    cpu_set_t set_;
    QSet<pid_t> pinned_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace kestrow::bench
