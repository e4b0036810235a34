#pragma once
#include "GstHandles.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace kestrow {

// How long pictures wait in one receiving jitter buffer: from the arrival of a picture's first
// packet to the moment that picture's first packet leaves, summed over every picture let out.
// The library reports no such figure; the link statistics read it from here.
class JitterMeter {
public:
    static std::shared_ptr<JitterMeter> attach(GstElement* jitterBuffer);

    struct Totals {
        double delaySeconds = 0;
        std::uint64_t emitted = 0;
    };
    Totals totals();

    void arrived(std::uint32_t rtpTime, std::int64_t nowNs);
    void left(std::uint32_t rtpTime, std::int64_t nowNs);

private:
    std::mutex mutex_;
    std::deque<std::pair<std::uint32_t, std::int64_t>> waiting_; // RTP time, first arrival
    bool anyLeft_ = false;
    std::uint32_t lastLeft_ = 0;
    Totals totals_;
};

} // namespace kestrow
