#include "host/PictureSchedule.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace kestrow
