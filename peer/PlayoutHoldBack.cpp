/*
 * Turns the stored hold-back setting into an optional cap, reads it once per process, and maps a
 * cap to a jitter buffer wait.
 */
#include "PlayoutHoldBack.h"

#include "core/KestrowEnv.h"
#include "core/Log.h"

#include <mutex>

namespace kestrow {

std::optional<int> playoutHoldBackMs(QSettings& store)
{
    const QVariant value = store.value(QStringLiteral("videoHoldMaxMs"));
    int ms = 0;
    if (value.isValid()) {
        bool ok = false;
        // Text such as "80ms" fails to parse and leaves ms at 0, like a missing value.
        const int parsed = value.toString().trimmed().toInt(&ok);
        if (ok)
            ms = parsed;
    }
    if (ms < 0)
        return std::nullopt;
    return ms;
}

int receiverLatencyMs(int holdBackMs) { return holdBackMs > 0 ? holdBackMs : 150; }

std::optional<int> processPlayoutHoldBackMs()
{
    static std::once_flag once;
    static std::optional<int> holdBack;
    // Threads arriving during the first read wait here until holdBack is set.
    std::call_once(once, [] {
        holdBack = playoutHoldBackMs(*standardDefaults());
        if (holdBack)
            klog(QStringLiteral("video: hold-back capped at %1 ms").arg(*holdBack));
    });
    return holdBack;
}

} // namespace kestrow
