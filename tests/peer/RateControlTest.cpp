#include "peer/SendRateControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kestrow {
namespace {

// A path with a given capacity, round trip and queue, fed by an encoder that would send
// `demandKbps` and is held to the rate control's target. Reports come every 50 ms.
struct Path {
    double capacityKbps;
    double baseRoundTripMs = 40;
    double queueBytes = 80'000;
    double randomLoss = 0;
    double demandKbps = 8000;

    SendRateControl control{16000};
    std::int64_t nowMs = 0;
    std::uint64_t sentBytes = 0;
    double queued = 0;
    std::mt19937 random{7};

    // Runs for `ms`; returns the longest time the sent rate stayed above the capacity.
    void run(std::int64_t ms, double* maxKbpsAfter = nullptr, std::int64_t afterMs = 0)
    {
        constexpr std::int64_t step = 50;
        for (std::int64_t end = nowMs + ms; nowMs < end; nowMs += step) {
            const double sending = std::min(demandKbps, double(control.targetKbps()));
            const double bytes = sending * step / 8;
            sentBytes += std::uint64_t(bytes);
            queued += bytes - capacityKbps * step / 8;
            double lost = 0;
            if (queued > queueBytes) {
                lost = (queued - queueBytes) / bytes;
                queued = queueBytes;
            }
            queued = std::max(0.0, queued);
            lost += std::bernoulli_distribution(randomLoss)(random) ? 0.02 : 0; // a random packet or two
            const double roundTrip = baseRoundTripMs + queued * 8 / capacityKbps
                                     + std::uniform_real_distribution<double>(0, 4)(random);
            control.report({nowMs, std::min(lost, 1.0), roundTrip, sentBytes});
            if (maxKbpsAfter && nowMs >= afterMs)
                *maxKbpsAfter = std::max(*maxKbpsAfter, double(control.targetKbps()));
        }
    }
};

TEST(SendRateControl, ANarrowPathIsFilledButNotOverrun)
{
    struct Case {
        double capacityKbps, roundTripMs;
    };
    for (const Case c : {Case{5000, 40}, Case{2000, 100}, Case{10000, 10}}) {
        Path path{c.capacityKbps, c.roundTripMs};
        path.demandKbps = 16000;
        path.run(3000);
        double highest = 0;
        path.run(20000, &highest, 3000);
        // Below the link within 3 s and from then on never far above it, nor far below.
        EXPECT_LT(highest, c.capacityKbps * 1.2) << c.capacityKbps;
        EXPECT_GT(path.control.targetKbps(), c.capacityKbps * 0.5) << c.capacityKbps;
    }
}

TEST(SendRateControl, AWidePathIsFoundWithinTwoSeconds)
{
    // While the rate still climbs from its start, a big change on the screen (a window moved across
    // it) is coded with too few bits and shows blurred; at half again a second the climb took 3.4 s
    // to reach 16 Mbit/s, and such a change 2 s after the stream began came out blurred.
    Path wide{100'000};
    wide.demandKbps = 16000;
    wide.run(2000);
    EXPECT_EQ(wide.control.targetKbps(), 16000);
}

TEST(SendRateControl, RandomLossAndAnIdleScreenLeaveTheRateAlone)
{
    // Losses that retransmission repairs say nothing about the path's capacity: the rate climbs
    // from where it starts to the cap all the same.
    Path lossy{100'000};
    lossy.randomLoss = 0.3;
    lossy.demandKbps = 16000;
    lossy.run(20000);
    EXPECT_EQ(lossy.control.targetKbps(), 16000);

    // After a squeeze the rate climbs back while the encoder uses it, not while the screen is
    // idle: an idle screen proves nothing about the path.
    Path path{3000};
    path.demandKbps = 16000;
    path.run(5000);
    const int squeezed = path.control.targetKbps();
    ASSERT_LT(squeezed, 3500);
    path.capacityKbps = 100'000;
    path.demandKbps = 500;
    path.run(10000);
    EXPECT_LE(path.control.targetKbps(), squeezed + 100);
    path.demandKbps = 16000;
    path.run(30000);
    EXPECT_EQ(path.control.targetKbps(), 16000);
}

// Reports as a receiver sends them on a wide path that drops packets at random: each one's share
// lost is of the few dozen packets since its own previous report, and some reports go missing.
struct NoisyReports {
    double packetLoss;
    double reportLoss = 0.05;
    double packetsPerSecond = 500; // a busy screen at about 5 Mbit/s
    SendRateControl control{16000};
    std::int64_t nowMs = 0;
    std::uint64_t sentBytes = 0;
    std::mt19937 random{11};
    int decreases = 0;

    // `spike` turns one report in this many into a round trip no path has (0: none).
    void run(std::int64_t ms, int spike = 0)
    {
        std::uniform_int_distribution<int> interval(20, 120);
        std::bernoulli_distribution reportLost(reportLoss);
        for (std::int64_t end = nowMs + ms; nowMs < end;) {
            const int step = interval(random);
            nowMs += step;
            const int packets = std::max(1, int(packetsPerSecond * step / 1000));
            sentBytes += std::uint64_t(packets) * 1200;
            const int lost = std::binomial_distribution<int>(packets, packetLoss)(random);
            if (reportLost(random))
                continue;
            const bool spiked = spike > 0 && std::uniform_int_distribution<int>(1, spike)(random) == 1;
            const int before = control.targetKbps();
            control.report({nowMs, double(lost) / packets, spiked ? 1.5e6 : 1.5, sentBytes});
            decreases += control.targetKbps() < before;
        }
    }
};

TEST(SendRateControl, NoiseInTheReportsIsNoOverrun)
{
    // Random loss of a few percent, read from reports over a few dozen packets each, sometimes
    // reaches a tenth over half a second. It is the path's usual loss, not an overrun.
    for (const double loss : {0.05, 0.08}) {
        NoisyReports path{loss};
        path.run(600'000);
        EXPECT_EQ(path.decreases, 0) << loss;
    }
    // A lone round trip that no path has (a report spoiled somewhere on its way) is no queue.
    NoisyReports spiky{0.01};
    spiky.run(600'000, 1000);
    EXPECT_EQ(spiky.decreases, 0);
}

TEST(SendRateControl, AnOverrunIsFoundThroughRandomLoss)
{
    // A path that drops what it cannot carry at once (no queue to read it from) and loses 5 % at
    // random besides: the rate still settles near what it carries.
    Path path{5000};
    path.queueBytes = 2000;
    path.randomLoss = 0.05;
    path.demandKbps = 16000;
    path.run(5000);
    double highest = 0;
    path.run(20000, &highest, 5000);
    EXPECT_LT(highest, 5000 * 1.3);
    EXPECT_GT(path.control.targetKbps(), 5000 * 0.4);
}

TEST(SendRateControl, TheCapAndThePictureRate)
{
    SendRateControl control(16000);
    EXPECT_EQ(control.maxFps(), 60);
    control.setMaxKbps(3000);
    EXPECT_EQ(control.targetKbps(), 3000);
    EXPECT_EQ(control.maxFps(), 30);
    control.setMaxKbps(100);
    EXPECT_EQ(control.targetKbps(), SendRateControl::minKbps);
    EXPECT_EQ(control.maxFps(), 15);
}

} // namespace
} // namespace kestrow
