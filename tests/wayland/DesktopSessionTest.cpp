/*
 * Checks how the kind of desktop session follows from three environment variables, and which
 * permissions result under X, under Wayland and where just an X display is usable. Tests change
 * the variables through ScopedEnv, whose scope decides how long a change lasts. The noted refusal
 * of the screen-cast portal outlives a single test, so the fixture withdraws it after each one.
 */
#include "TestSupport.h"
#include "platform/DesktopSession.h"
#include "platform/Permissions.h"

#include <QByteArray>

#include <cstdlib>
#include <optional>

namespace kestrow {
namespace {

using platform::DesktopSession;

// Sets (or, with nothing, removes) an environment variable for the life of the object.
class ScopedEnv {
public:
    // The name is kept as a pointer and used again in the destructor, so it must outlive the
    // object; the string literals used here do.
    ScopedEnv(const char* name, std::optional<QByteArray> value)
        : name_(name)
    {
        // qgetenv gives an empty array for an unset variable as well, so this check is what lets
        // the destructor tell "remove it" from "set it to nothing".
        if (qEnvironmentVariableIsSet(name))
            old_ = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            qputenv(name_, *old_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

TEST(DesktopSessionTest, SessionKindFollowsTheEnvironment)
{
    struct Case {
        std::optional<QByteArray> waylandDisplay, sessionType, display;
        DesktopSession expected;
    };
    // A Wayland display wins over an X display that is also set, as under XWayland, and a session
    // type of wayland is enough without a display name. A tty session with no X display is none.
    const Case cases[] = {
        {std::nullopt, std::nullopt, QByteArray(":5"), DesktopSession::x11},
        {std::nullopt, QByteArray("x11"), QByteArray(":5"), DesktopSession::x11},
        {QByteArray("wayland-0"), std::nullopt, QByteArray(":5"), DesktopSession::wayland},
        {std::nullopt, QByteArray("wayland"), QByteArray(":5"), DesktopSession::wayland},
        {QByteArray(""), QByteArray("tty"), std::nullopt, DesktopSession::none},
    };
    for (const auto& c : cases) {
        // All three variables are set or removed in each round, so the desktop running the tests
        // cannot leak into a case.
        const ScopedEnv wayland("WAYLAND_DISPLAY", c.waylandDisplay);
        const ScopedEnv type("XDG_SESSION_TYPE", c.sessionType);
        const ScopedEnv display("DISPLAY", c.display);
        EXPECT_EQ(platform::currentDesktopSession(), c.expected)
            << c.waylandDisplay.value_or("-").constData() << " " << c.sessionType.value_or("-").constData();
    }
}

// The X server of scripts/with-services.sh stands for the XWayland display of a Wayland session:
// it offers MIT-SHM, DAMAGE and XTEST.
class PermissionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qgetenv("DISPLAY").isEmpty())
            GTEST_SKIP() << "needs an X server: run under scripts/with-services.sh";
        if (qgetenv("WAYLAND_DISPLAY").isEmpty())
            GTEST_SKIP() << "needs a Wayland desktop: run under scripts/with-wayland.sh";
    }
    // Asking for access again clears a noted refusal, which would otherwise deny the screen to the
    // next test.
    void TearDown() override { platform::requestScreenAccess(); }
};

TEST_F(PermissionsTest, AnXSessionStillAsksTheXServer)
{
    // SetUp has made sure that a Wayland display is set, so it must be hidden for the session to
    // count as X.
    const ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    const ScopedEnv type("XDG_SESSION_TYPE", QByteArray("x11"));
    ASSERT_EQ(platform::currentDesktopSession(), DesktopSession::x11);
    // A refused screen-cast portal is no business of an X session.
    platform::noteScreenCastRefused();
    const auto granted = platform::currentPermissions();
    EXPECT_TRUE(granted.screen);
    EXPECT_TRUE(granted.access);
}

TEST_F(PermissionsTest, WaylandGrantsWhatThePortalAndTheCompositorOffer)
{
    auto granted = platform::currentPermissions();
    EXPECT_TRUE(granted.screen);
    EXPECT_TRUE(granted.access);

    // The refusal takes away the screen alone. Input access does not depend on the portal's
    // answer, and a new request brings the screen back.
    platform::noteScreenCastRefused();
    granted = platform::currentPermissions();
    EXPECT_FALSE(granted.screen);
    EXPECT_TRUE(granted.access);

    platform::requestScreenAccess();
    EXPECT_TRUE(platform::currentPermissions().screen);
}

TEST_F(PermissionsTest, AnXWaylandDisplayGrantsNothingWithoutTheWaylandServices)
{
    // The compositor cannot be reached and the portal said no: the X display does not count.
    const ScopedEnv wayland("WAYLAND_DISPLAY", QByteArray("kestrow-no-such-compositor"));
    platform::noteScreenCastRefused();
    const auto granted = platform::currentPermissions();
    EXPECT_FALSE(granted.screen);
    EXPECT_FALSE(granted.access);
}

} // namespace
} // namespace kestrow
