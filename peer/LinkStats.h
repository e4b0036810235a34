#pragma once
#include "StatsReport.h"

#include <QHash>
#include <QString>
#include <mutex>

namespace kestrow {

// The path text: how the selected candidate pair reaches the other side.
QString describePathText(const StatsReport& report);

// The video text and the state it keeps between two texts: byte counters for the bit rates and
// jitter-buffer counters for the hold per received track. Safe to use from the thread that
// delivers reports.
class VideoStatsText {
public:
    struct Result {
        QString text;
        // Jitter-buffer hold in milliseconds per track id, recorded by this report.
        QHash<QString, double> bufferMs;
    };

    // `nowSeconds` is the time of this report on a monotonic clock.
    Result describe(const StatsReport& report, double nowSeconds);

private:
    struct Bytes {
        double bytes = 0;
        double at = 0;
    };
    struct Buffer {
        double delay = 0;
        double emitted = 0;
    };
    std::mutex mutex_;
    QHash<QString, Bytes> lastBytes_;
    QHash<QString, Buffer> lastBuffer_;
};

} // namespace kestrow
