// The host model on a Wayland desktop: the screen permission it checks before a session is what
// the screen-cast portal allows.
#include "HostFixture.h"
#include "PortalChooser.h"
#include "Waiting.h"
#include "host/ScreenCapturer.h"
#include "platform/Permissions.h"

using namespace kestrow;
using namespace kestrow::test;

namespace {

class NoSink : public VideoFrameSink {
public:
    void pushFrame(const VideoFrame&) override {}
};

class WaylandHost : public HostFixture {
protected:
    void SetUp() override
    {
        KESTROW_REQUIRE_WAYLAND();
        HostFixture::SetUp();
        host->setAllowControl(true);
    }
    void TearDown() override
    {
        HostFixture::TearDown();
        platform::requestScreenAccess();
    }

    Viewer viewer;
    Viewer other;
};

} // namespace

TEST_F(WaylandHost, AfterTheUserDeclinedSharingSessionsAreRefusedForWantOfScreenPermission)
{
    // The portal is there: a session may start.
    ASSERT_TRUE(host->screenOK());
    approve(viewer, QStringLiteral("first"));
    ASSERT_TRUE(lastSession());
    EXPECT_EQ(lastSession()->begun, 1);

    // That session's capture asks the portal, and the user declines.
    setChooserAnswer(QStringLiteral("refuse"));
    {
        ScreenCapturer capturer(std::make_shared<NoSink>());
        std::optional<CaptureResult> result;
        capturer.start([&result](const CaptureResult& r) { result = r; });
        ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 20000));
        ASSERT_TRUE(std::holds_alternative<CaptureError>(*result));
    }
    EXPECT_EQ(chooserCalls(), 1);

    challenge(other, QStringLiteral("second"));
    auth(other, QStringLiteral("second"));
    ASSERT_TRUE(prompt.has_value());
    prompt->answer(true);
    EXPECT_EQ(rejectReason(take()), QStringLiteral("no-screen-permission"));
    EXPECT_FALSE(host->screenOK());
    EXPECT_EQ(chooserCalls(), 1); // refused without asking the user again
}
