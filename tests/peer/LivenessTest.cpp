// The link state a peer reports once ICE has connected, from what still arrives.
#include "peer/LinkLiveness.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kestrow {
namespace {

// One event fed to the watch and what it must return; an empty reported means the watch stays
// silent. Fields that a kind does not use hold filler, such as connecting in the check rows.
struct Step {
    enum Kind { ice, check, force } kind;
    std::int64_t atMs;
    LinkState state = LinkState::connecting; // ice, force
    bool received = false;                   // check
    std::optional<LinkState> reported;
};

TEST(LivenessWatch, ReportsASilentPathAndItsReturnOnce)
{
    using L = LinkState;
    // Silence is counted from the last sign of life. Data at 9000 makes 12999 still fine (3999 ms)
    // and 13000 a disconnect (4000 ms). Data at 15000 makes 44999 a disconnect (29999 ms) and
    // 45000 a failure (30000 ms).
    const std::vector<Step> steps = {
        {Step::ice, 0, L::connecting, false, std::nullopt},
        {Step::check, 5000, L::connecting, false, std::nullopt}, // not watched before ICE connects
        {Step::ice, 6000, L::connected, false, L::connected},
        {Step::ice, 6001, L::connected, false, std::nullopt}, // "completed" after "connected": once
        {Step::check, 9000, L::connecting, true, std::nullopt},
        {Step::check, 12999, L::connecting, false, std::nullopt},
        {Step::check, 13000, L::connecting, false, L::disconnected},
        {Step::check, 14000, L::connecting, false, std::nullopt},
        {Step::check, 15000, L::connecting, true, L::connected},
        {Step::check, 44999, L::connecting, false, L::disconnected},
        {Step::check, 45000, L::connecting, false, L::failed},
        {Step::check, 46000, L::connecting, true, std::nullopt}, // failed stays failed
        {Step::ice, 47000, L::connected, false, std::nullopt},
    };
    // A single watch runs through all rows, so each expectation depends on the rows before it and
    // their order matters.
    LivenessWatch watch;
    for (const Step& step : steps) {
        std::optional<LinkState> got;
        if (step.kind == Step::ice)
            got = watch.iceState(step.state, step.atMs);
        else if (step.kind == Step::check)
            got = watch.check(step.atMs, step.received);
        else
            got = watch.force(step.state);
        EXPECT_EQ(got, step.reported) << "at " << step.atMs << " ms";
    }
}

TEST(LivenessWatch, ICEsOwnStatesAndARemoteCloseComeThrough)
{
    LivenessWatch watch;
    EXPECT_EQ(watch.iceState(LinkState::connected, 0), LinkState::connected);
    EXPECT_EQ(watch.iceState(LinkState::disconnected, 10), LinkState::disconnected);
    EXPECT_EQ(watch.check(100'000, false), std::nullopt); // ICE itself is not connected: no watch
    // Reconnecting restarts the silence count: the check 500 ms later would otherwise see about
    // 200 s without data.
    EXPECT_EQ(watch.iceState(LinkState::connected, 200'000), LinkState::connected);
    EXPECT_EQ(watch.check(200'500, false), std::nullopt); // heard at the reconnection
    // A forced close is final, so the ICE failure that follows returns nothing and reported()
    // keeps closed.
    EXPECT_EQ(watch.force(LinkState::closed), LinkState::closed);
    EXPECT_EQ(watch.iceState(LinkState::failed, 200'600), std::nullopt);
    EXPECT_EQ(watch.reported(), LinkState::closed);
}

} // namespace
} // namespace kestrow
