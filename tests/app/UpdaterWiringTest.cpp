// The program's updater wiring: a viewer's update request is answered with what the feed has,
// and a newer build installs 1.5 seconds later even while the viewer is connected.
#include "UpdaterFixture.h"
#include "Waiting.h"

#include "app/UpdaterWiring.h"
#include "core/Clock.h"
#include "host/HostModel.h"
#include "viewer/ViewerModel.h"

#include <QWidget>

using namespace kestrow;
using namespace kestrow::test;
using Kind = Updater::Status::Kind;

namespace {

// Each test holds its updater in a local variable, so it is destroyed before the models and the
// window it was wired to.
class UpdaterWiring : public UpdaterFixture {
protected:
    // Asks as a viewer would; the answer it got.
    std::optional<bool> askToUpdate()
    {
        std::optional<bool> answer;
        host_.onUpdateRequest([&](bool updating) { answer = updating; });
        // The feed has to be asked first, so the answer is waited for. If none comes in time the
        // result stays empty, which equals neither true nor false.
        EXPECT_TRUE(waitFor([&] { return answer.has_value(); }));
        return answer;
    }

    ScopedManualClock clock_;
    HostModel host_{*core_};
    ViewerModel viewer_{*core_};
    QWidget window_;
};

} // namespace

TEST_F(UpdaterWiring, AnUpdateRequestIsAnsweredWithWhetherTheFeedHasANewerBuild)
{
    feed_.answers[QStringLiteral("latest.json")] = {200, feedBody("100", "K.zip", QString(64, 'a'))};
    const auto updater = wireUpdater(*core_, host_, viewer_, &window_, testOptions());
    updater->setAutoUpdate(false);
    EXPECT_EQ(askToUpdate(), false);
    EXPECT_EQ(updater->status(), Updater::Status::upToDate());
    clock_.clock.advance(std::chrono::seconds(2));
    EXPECT_FALSE(updater->working()) << "nothing to install";

    publish(QStringLiteral("101"));
    EXPECT_EQ(askToUpdate(), true);
    // 1499 ms and then 1 more make exactly 1500, which pins the delay to the millisecond.
    clock_.clock.advance(std::chrono::milliseconds(1499));
    EXPECT_FALSE(updater->working());
    clock_.clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(updater->working()) << "installs without waiting for the viewer to leave";
    // The download is waited for in real time, not on the manual clock. A failure would end it
    // too, hence the status check that follows.
    ASSERT_TRUE(waitFor([&] { return updater->status().kind != Kind::downloading; }, 30'000));
    EXPECT_EQ(updater->status(), Updater::Status::installing());
    ASSERT_EQ(launches_.size(), 1u);
    // window_ was never shown in this test, hence "--no-window" here.
    EXPECT_EQ(launches_[0].arguments.value(8), QStringLiteral("--no-net-check --no-window"));
    EXPECT_EQ(terminated_, 1);
}

TEST_F(UpdaterWiring, HooksFollowTheHostAndTheWindow)
{
    const auto updater = wireUpdater(*core_, host_, viewer_, &window_, testOptions());
    EXPECT_FALSE(updater->isBusy());
    EXPECT_FALSE(updater->windowVisible());
    // Shown only after the wiring, so the hook must ask the window at each call rather than keep
    // an earlier answer.
    window_.show();
    EXPECT_TRUE(updater->windowVisible());
}
