#pragma once
#include <cstdint>
#include <optional>

namespace kestrow {

// Chooses the rate one video sender may use from what its receiver reports, so that a limited
// path is filled but not overrun. A path that is overrun queues packets before it drops them: the
// round trip grows above the quietest one seen lately, or a tenth or more of the packets go
// missing beyond what it usually loses. Then the rate drops below what arrived; otherwise it
// climbs (fast until the path is first found full, then by 12 % a second) while the encoder uses
// what it is allowed. Random loss, which retransmission repairs, leaves the rate alone, and so
// does a round trip no path has. The picture rate follows the rate. Pure logic: times are
// given, not read.
class SendRateControl {
public:
    struct Report {
        std::int64_t atMs = 0;
        double fractionLost = 0;     // of the packets since the receiver's previous report
        double roundTripMs = 0;
        std::uint64_t bytesSent = 0; // encoded so far, a running total
    };

    explicit SendRateControl(int maxKbps);

    // The cap the link sets; the rate never goes above it.
    void setMaxKbps(int kbps);
    // Takes one receiver report; returns the new rate when it changed.
    std::optional<int> report(const Report& r);

    int targetKbps() const { return target_; }
    // The picture rate the rate allows: on a narrow path fewer, better pictures.
    int maxFps() const;

    static constexpr int minKbps = 300;

private:
    double baseRoundTripMs(double roundTripMs, std::int64_t atMs);

    int max_;
    int target_;
    std::optional<Report> previous_;
    double sentKbps_ = 0;
    std::int64_t lastReportMs_ = 0;
    double loss_ = 0;      // smoothed share lost
    double usualLoss_ = 0; // the share lost while the path was not full, over a longer time
    double roundTrip_ = 0; // smoothed round trip
    double queueing_ = 0;  // how far it is above the quietest
    double queueAtDecrease_ = 0;
    std::int64_t lastDecreaseMs_ = 0;
    bool decreased_ = false;
    // The quietest round trip in the current and the previous ten seconds.
    double quietestNow_ = 0, quietestBefore_ = 0;
    std::int64_t windowStartMs_ = 0;
    bool haveRoundTrip_ = false;
};

} // namespace kestrow
