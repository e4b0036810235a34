#include "host/PictureSchedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrow {
namespace {

using namespace std::chrono;
using Time = PictureSchedule::Clock::time_point;

// A loop that wakes when the schedule says, `late` after it, and takes a picture whenever one is
// due: how many pictures go out in `span`.
int picturesIn(nanoseconds span, nanoseconds late)
{
    const Time start{};
    PictureSchedule schedule(nanoseconds(1'000'000'000 / 60), start);
    int pictures = 0;
    for (Time now = start; now < start + span; now = schedule.next() + late) {
        EXPECT_TRUE(schedule.due(now)) << pictures;
        schedule.taken(now);
        ++pictures;
    }
    return pictures;
}

TEST(PictureSchedule, LateWakeUpsDoNotLowerThePictureRate)
{
    for (const nanoseconds late : {nanoseconds(0), nanoseconds(microseconds(300)), nanoseconds(milliseconds(5)),
                                   nanoseconds(milliseconds(16))})
        EXPECT_NEAR(picturesIn(seconds(10), late), 600, 1) << late.count() << " ns late";
}

TEST(PictureSchedule, AfterAPauseTheGridStartsAgainWithoutABurst)
{
    const Time start{};
    const auto interval = milliseconds(10);
    PictureSchedule schedule(interval, start);
    schedule.taken(start);
    EXPECT_FALSE(schedule.due(start + milliseconds(9)));
    EXPECT_TRUE(schedule.due(start + interval));

    // A still screen for a second: the next picture goes at once, the one after a full slot later.
    const Time resumed = start + seconds(1);
    ASSERT_TRUE(schedule.due(resumed));
    schedule.taken(resumed);
    EXPECT_FALSE(schedule.due(resumed + milliseconds(9)));
    EXPECT_EQ(schedule.next(), resumed + interval);
}

// A capture loop driven by a screen that changes every `period`, the first change `phase` after
// the loop's first picture, each change up to `jitter` late (drawing takes varying time). The
// loop takes a picture as soon as one is due while a change waits, as the capturer does.
struct Capture {
    std::vector<Time> pictures;
    std::vector<nanoseconds> waits; // from each picture's first change to the picture
};

Capture changingScreen(nanoseconds period, nanoseconds phase, nanoseconds jitter, nanoseconds span)
{
    const Time start{};
    const nanoseconds interval(1'000'000'000 / 60);
    PictureSchedule schedule(interval, start);
    Capture run;
    schedule.taken(start);
    run.pictures.push_back(start);
    std::uint32_t random = 12345;
    auto late = [&] {
        random = random * 1103515245u + 12345u;
        return jitter.count() ? nanoseconds((random >> 8) % std::uint32_t(jitter.count())) : nanoseconds(0);
    };
    std::optional<Time> first;
    Time last{};
    Time change = start + phase + late();
    for (int n = 1; change < start + span;) {
        if (first && schedule.next() <= change) {
            const Time now = std::max(schedule.next(), last);
            run.waits.push_back(now - *first);
            schedule.taken(now, *first, last);
            run.pictures.push_back(now);
            first.reset();
            continue;
        }
        if (!first)
            first = change;
        last = change;
        if (schedule.due(change)) {
            run.waits.push_back(nanoseconds(0));
            schedule.taken(change, change, change);
            run.pictures.push_back(change);
            first.reset();
        }
        change = start + phase + n++ * period + late();
    }
    return run;
}

nanoseconds medianOf(std::vector<nanoseconds> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? nanoseconds(0) : values[values.size() / 2];
}

// The shortest time over which 60 pictures follow one another. No two pictures share a slot, so
// it is more than 59 slots (a picture taken late in its slot, the 60th after it on time).
nanoseconds shortestSixty(const std::vector<Time>& pictures)
{
    nanoseconds shortest = hours(1);
    for (std::size_t i = 60; i < pictures.size(); ++i)
        shortest = std::min(shortest, pictures[i] - pictures[i - 60]);
    return shortest;
}

TEST(PictureSchedule, AScreenChangingSixtyTimesASecondIsTakenSoonAfterEachChangeWhateverItsPhase)
{
    const nanoseconds period(1'000'000'000 / 60);
    for (const auto phase : {microseconds(300), microseconds(5000), microseconds(10700), microseconds(13500),
                             microseconds(14300), microseconds(16000)}) {
        for (const auto jitter : {microseconds(0), microseconds(1500)}) {
            const Capture run = changingScreen(period, phase, jitter, seconds(10));
            SCOPED_TRACE(testing::Message() << phase.count() << " µs phase, " << jitter.count() << " µs jitter");
            // The grid moves once, within the first second; one picture is lost to the move.
            const std::vector<nanoseconds> settled(run.waits.begin() + 60, run.waits.end());
            EXPECT_LE(medianOf(settled), milliseconds(2));
            EXPECT_GE(run.pictures.size(), 598u);
            EXPECT_GT(shortestSixty(run.pictures), 59 * nanoseconds(1'000'000'000 / 60));
        }
    }
}

TEST(PictureSchedule, OtherRatesKeepTheirPictureCountAndAtMostSixtyASecond)
{
    struct Case {
        nanoseconds period;
        std::size_t pictures; // in 10 s
        nanoseconds settledWait;
    } const cases[] = {
        {microseconds(1000), 600, milliseconds(17)}, // changing all the time: every slot taken
        {nanoseconds(1'000'000'000 / 120), 600, milliseconds(17)},
        {nanoseconds(1'000'000'000 / 30), 300, milliseconds(2)}, // every other slot, soon after the change
        {milliseconds(250), 40, milliseconds(0)},                  // seldom: at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.period.count() << " ns between changes");
        const Capture run = changingScreen(c.period, microseconds(9000), microseconds(300), seconds(10));
        EXPECT_NEAR(double(run.pictures.size()), double(c.pictures), 1.0);
        EXPECT_GT(shortestSixty(run.pictures), 59 * nanoseconds(1'000'000'000 / 60));
        const std::vector<nanoseconds> settled(run.waits.begin() + std::min<std::size_t>(run.waits.size(), 30),
                                               run.waits.end());
        EXPECT_LE(medianOf(settled), c.settledWait);
    }
}

} // namespace
} // namespace kestrow
