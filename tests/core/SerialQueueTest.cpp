/*
 * Checks that a SerialQueue runs tasks singly in submission order, and runs queued ones before its
 * destruction ends.
 */
#include "core/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace kestrow;

TEST(SerialQueue, RunsTasksOneAtATimeInOrder)
{
    SerialQueue queue("test.queue");
    // Has no lock: it relies on tasks not overlapping and on drain() waiting for them.
    std::vector<int> seen;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 500; ++i)
        queue.submit([&, i] {
            // fetch_add returns the earlier count, so non-zero means another task is still inside.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    queue.drain();
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, DestructionRunsWhatIsQueued)
{
    std::atomic<int> count{0};
    {
        SerialQueue queue("test.queue");
        for (int i = 0; i < 100; ++i)
            queue.submit([&] { ++count; });
    }
    EXPECT_EQ(count.load(), 100);
}
