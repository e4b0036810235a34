// How one side of a connected link learns that the other side went away.
#include "LoopbackPair.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::LoopbackPair;
using test::waitFor;

TEST(PeerLoopback, TheOtherSideClosingIsReportedAsClosedAndConnectedOnlyOnce)
{
    LoopbackPair pair;
    ASSERT_TRUE(pair.host && pair.viewer);
    pair.host->addScreenTrack();
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(waitFor([&] { return pair.hostControlOpens == 1 && pair.viewerControlOpens == 1; }));
    EXPECT_EQ(pair.hostStates.count(LinkState::connected), 1);

    pair.viewer->close();
    EXPECT_TRUE(waitFor([&] { return pair.hostStates.contains(LinkState::closed); }));
    // Closing one's own side reports nothing to oneself.
    EXPECT_FALSE(pair.viewerStates.contains(LinkState::closed));
}

} // namespace
} // namespace kestrow
