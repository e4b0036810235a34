#include "SendRateControl.h"

#include <algorithm>

namespace kestrow {
namespace {

constexpr double overrunLoss = 0.1;            // this share missing beyond the usual: the path is full
constexpr double queueingMs = 30;              // this much above the quietest round trip: a queue builds
constexpr double calmQueueingMs = 15;          // below this the rate may grow
constexpr double decreaseFactor = 0.85;        // of what was really sent
constexpr double growthPerSecond = 0.12;
constexpr double firstGrowthPerSecond = 1.0; // until the path is first found full
constexpr std::int64_t measureWindowMs = 250;  // the sent rate is measured over at least this
constexpr std::int64_t holdAfterDecreaseMs = 1000;
constexpr std::int64_t roundTripWindowMs = 10'000;
constexpr double lossSmoothingMs = 500;
// A report's share lost is of the packets since the receiver's previous report, whether or not
// that one arrived: after a gap it still speaks for one interval, not for the whole gap.
constexpr std::int64_t longestReportSpanMs = 100;
// The loss a path has whatever is sent (radio, a bad cable) is followed over this long.
constexpr double usualLossSmoothingMs = 10'000;
constexpr double roundTripSmoothingMs = 150;
constexpr double longestRoundTripMs = 10'000;

} // namespace

// Where a new stream starts: what a busy 1080p screen needs at 60 pictures a second, and below
// what a narrow path carries. Starting at the cap overran such a path with big pictures from the
// first second and never recovered; until a path is first found full the rate doubles each
// second, so a wide one brings it up within a second or two.
constexpr int startKbps = 4000;

SendRateControl::SendRateControl(int maxKbps) : max_(std::max(maxKbps, minKbps)), target_(std::min(max_, startKbps)) {}

void SendRateControl::setMaxKbps(int kbps)
{
    max_ = std::max(kbps, minKbps);
    target_ = std::min(target_, max_);
}

double SendRateControl::baseRoundTripMs(double roundTripMs, std::int64_t atMs)
{
    if (!haveRoundTrip_) {
        haveRoundTrip_ = true;
        quietestNow_ = quietestBefore_ = roundTripMs;
        windowStartMs_ = atMs;
    }
    if (atMs - windowStartMs_ >= roundTripWindowMs) {
        quietestBefore_ = quietestNow_;
        quietestNow_ = roundTripMs;
        windowStartMs_ = atMs;
    }
    quietestNow_ = std::min(quietestNow_, roundTripMs);
    return std::min(quietestNow_, quietestBefore_);
}

std::optional<int> SendRateControl::report(const Report& r)
{
    const int before = target_;
    const std::int64_t sinceLastMs = previous_ ? r.atMs - previous_->atMs : 0;
    if (!previous_ || sinceLastMs < 0) {
        previous_ = r;
        lastReportMs_ = r.atMs;
        return std::nullopt;
    }
    const bool measured = sinceLastMs >= measureWindowMs;
    if (measured)
        sentKbps_ = double(r.bytesSent - previous_->bytesSent) * 8 / double(sinceLastMs);

    // A report covers a few dozen packets: one or two lost are a tenth already, and one late
    // report is no queue. Both are followed over a few hundred milliseconds.
    const std::int64_t sinceReportMs = std::max<std::int64_t>(0, r.atMs - lastReportMs_);
    lastReportMs_ = r.atMs;
    const std::int64_t spanMs = std::min(sinceReportMs, longestReportSpanMs);
    loss_ += (r.fractionLost - loss_) * std::min(1.0, double(spanMs) / lossSmoothingMs);
    // A round trip of minutes is no queue but a spoiled report (seen at 5 % loss: 1,526 s,
    // twice in one session, between reports of 2 ms); it is left out.
    if (r.roundTripMs <= longestRoundTripMs) {
        const double base = baseRoundTripMs(r.roundTripMs, r.atMs);
        const double roundTripWeight = roundTrip_ > 0 ? std::min(1.0, double(sinceReportMs) / roundTripSmoothingMs) : 1.0;
        roundTrip_ += (r.roundTripMs - roundTrip_) * roundTripWeight;
        queueing_ = roundTrip_ - base;
    }
    const double queueing = queueing_;
    // Loss while no queue builds is the path's own, random loss: retransmission repairs it, and
    // an overrun shows as that much more.
    if (queueing < calmQueueingMs)
        usualLoss_ += (r.fractionLost - usualLoss_) * std::min(1.0, double(spanMs) / usualLossSmoothingMs);
    const double excessLoss = std::max(0.0, loss_ - usualLoss_);
    const std::int64_t sinceDecreaseMs = r.atMs - lastDecreaseMs_;
    // Once lowered, the queue takes a while to drain: only one that still grows says more.
    const bool queueGrows = queueing > queueingMs
                            && (!decreased_ || sinceDecreaseMs >= holdAfterDecreaseMs || queueing > queueAtDecrease_);
    const bool overrun = excessLoss >= overrunLoss || queueGrows;
    if (overrun) {
        // And wait for the lower rate to show in the reports before lowering again.
        if (!decreased_ || sinceDecreaseMs >= std::max<std::int64_t>(500, std::int64_t(3 * r.roundTripMs))) {
            // What arrived is what the path carries: what was sent less what it dropped.
            const double sent = sentKbps_ > 0 ? std::min<double>(target_, sentKbps_) : target_;
            const double carried = excessLoss >= overrunLoss ? sent * std::max(0.5, 1 - excessLoss) : sent;
            target_ = std::max(minKbps, int(carried * decreaseFactor));
            lastDecreaseMs_ = r.atMs;
            decreased_ = true;
            loss_ = 0; // what was lost before says nothing about the lower rate
            queueAtDecrease_ = queueing;
        }
    } else if (measured && queueing < calmQueueingMs && (!decreased_ || sinceDecreaseMs >= holdAfterDecreaseMs)
               && sentKbps_ >= 0.6 * target_) {
        // Grow only while the encoder uses what it may: an idle screen proves nothing about the path.
        const double growth = decreased_ ? growthPerSecond : firstGrowthPerSecond;
        const double grown = target_ * (1 + growth * double(sinceLastMs) / 1000);
        target_ = std::min(max_, std::max(target_ + 1, int(grown)));
    }
    if (measured)
        previous_ = r;
    if (target_ == before)
        return std::nullopt;
    return target_;
}

int SendRateControl::maxFps() const
{
    if (target_ < 1500)
        return 15;
    if (target_ < 4000)
        return 30;
    return 60;
}

} // namespace kestrow
