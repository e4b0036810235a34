// Two real Kestrow instances in one account through the real signaling server. The host runs on
// the test X server with three monitors and plays the test sound server; the viewer runs on an
// X server and a sound server of its own, driven as a user would: it opens the host from the
// Computers tab, sees its displays in three windows, types and clicks into it, hears it, and
// closes the window.
#include "HostProgram.h"
#include "TempHome.h"
#include "TestSupport.h"
#include "TestTone.h"
#include "TestWindow.h"
#include "ViewerDesktop.h"
#include "ViewerProgram.h"
#include "Waiting.h"

#include <QImage>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cmath>
#include <optional>

using namespace kestrow;
using namespace kestrow::test;

namespace {

constexpr QRect mainRect(0, 0, 1280, 720);
constexpr QRect secondRect(1280, 0, 1280, 720);
constexpr QRect thirdRect(2560, 0, 1280, 720);
constexpr std::uint32_t red = 0xc02020;
constexpr std::uint32_t blue = 0x2020c0;
constexpr std::uint32_t green = 0x20a020;
constexpr double toneHz = 880;
const QString password = QStringLiteral("correct horse battery");
const QString hostName = QStringLiteral("Studio Desk");

bool waitLong(const std::function<bool()>& condition) { return waitFor(condition, 30'000); }

bool colourNear(QRgb seen, std::uint32_t expected, int tolerance = 28)
{
    return std::abs(qRed(seen) - int(expected >> 16 & 0xff)) <= tolerance
           && std::abs(qGreen(seen) - int(expected >> 8 & 0xff)) <= tolerance
           && std::abs(qBlue(seen) - int(expected & 0xff)) <= tolerance;
}

class TwoPrograms : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_REQUIRE_DISPLAY();
        home.emplace();
        // The main display's window last: it takes the keyboard focus.
        thirdWindow.emplace(thirdRect, green);
        secondWindow.emplace(secondRect, blue);
        mainWindow.emplace(mainRect, red);
        ASSERT_TRUE(mainWindow->ok() && secondWindow->ok() && thirdWindow->ok());
        monitors.emplace(std::vector<TestMonitor>{{QStringLiteral("KM"), mainRect, true, true},
                                                  {QStringLiteral("KS"), secondRect},
                                                  {QStringLiteral("KT"), thirdRect}});
        ASSERT_TRUE(monitors->ok());
        mainWindow->warpPointer(QPoint(100, 1300)); // out of every picture

        desktop.emplace(140, 149, QSize(4000, 900));
        ASSERT_TRUE(desktop->ok()) << desktop->problem().toStdString();
        server.emplace();
        ASSERT_FALSE(server->url().isEmpty()) << server->log().toStdString();
        viewer.emplace(QStringLiteral("e2eviewer"), server->url(), server->accessKey());
        host.emplace(QStringLiteral("e2ehost"), server->url(), server->accessKey(), password,
                     PairedViewer{viewer->id(), viewer->pub(), QStringLiteral("Field Laptop")});
        // The viewer typed the host's password in an earlier session.
        const QByteArray salt = unattendedSaltOf(QStringLiteral("e2ehost"));
        ASSERT_EQ(salt.size(), 16);
        viewer->rememberHostKey(host->id(), salt, password);
        ASSERT_TRUE(host->start());
        ASSERT_TRUE(viewer->start(*desktop));
    }

    void TearDown() override
    {
        viewer.reset();
        host.reset();
        server.reset();
        desktop.reset();
    }

    // Double-clicks down the Computers list until a session window opens.
    std::optional<unsigned long> openHostFromComputersTab(const QString& title)
    {
        std::optional<unsigned long> main;
        if (!waitLong([&] { return (main = desktop->window(QStringLiteral("Kestrow"))).has_value(); }))
            return std::nullopt;
        desktop->move(*main, QPoint(3400, 0));
        const QRect frame = desktop->frame(*main);
        // The row's place depends on the style's fonts: try each height until one opens it, for as
        // long as the host may take to come online.
        std::optional<unsigned long> session;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (!session && std::chrono::steady_clock::now() < end)
            for (int y = 20; y < 320 && !session; y += 12) {
                desktop->doubleClick(frame.topLeft() + QPoint(40, y));
                waitFor([&] { return (session = desktop->window(title)).has_value(); }, 150);
            }
        return session;
    }

    std::optional<TempHome> home;
    std::optional<TestWindow> thirdWindow;
    std::optional<TestWindow> secondWindow;
    std::optional<TestWindow> mainWindow;
    std::optional<ScopedMonitors> monitors;
    std::optional<ViewerDesktop> desktop;
    std::optional<SignalingServer> server;
    std::optional<ViewerProgram> viewer;
    std::optional<HostProgram> host;
};

} // namespace

TEST_F(TwoPrograms, TheViewerSeesHearsAndDrivesTheHostUntilItsWindowCloses)
{
    auto logs = [&] { return "host:\n" + host->log().toStdString() + "\nviewer:\n" + viewer->log().toStdString(); };
    const QString mainTitle = hostName + QStringLiteral(" · Kestrow");
    const std::optional<unsigned long> session = openHostFromComputersTab(mainTitle);
    ASSERT_TRUE(session) << logs();

    // Main window and two extra windows, titled after the host and the display.
    const QString display2Title = hostName + QStringLiteral(" · Display 2 · Kestrow");
    std::optional<unsigned long> display2, display3;
    ASSERT_TRUE(waitLong([&] {
        display2 = desktop->window(display2Title);
        display3 = desktop->window(hostName + QStringLiteral(" · Display 3 · Kestrow"));
        return display2 && display3;
    })) << logs();

    // Each window paints its display's own picture. The windows place and size themselves on
    // their first pictures; as a window manager would, the test puts them side by side after.
    auto placed = [&](unsigned long window, QPoint at) {
        if (desktop->frame(window).topLeft() != at)
            desktop->move(window, at);
    };
    auto centreIs = [&](unsigned long window, std::uint32_t colour) {
        const QImage picture = desktop->grab(window);
        return !picture.isNull() && colourNear(picture.pixel(picture.width() / 2, picture.height() / 2), colour);
    };
    EXPECT_TRUE(waitLong([&] {
        placed(*session, QPoint(0, 0));
        placed(*display2, QPoint(1300, 0));
        placed(*display3, QPoint(2600, 0));
        return centreIs(*session, red) && centreIs(*display2, blue) && centreIs(*display3, green);
    })) << logs();

    // A click and a typed letter in the main window arrive on the host's main display.
    const QRect frame = desktop->frame(*session);
    desktop->focus(*session);
    desktop->click(frame.center());
    desktop->typeKey(XK_a);
    auto seen = [&](int type, unsigned detail, unsigned long keysym = 0) {
        const auto& events = mainWindow->events();
        return std::any_of(events.begin(), events.end(), [&](const SeenEvent& e) {
            return e.type == type && (detail == 0 || e.detail == detail) && (keysym == 0 || e.keysym == keysym);
        });
    };
    EXPECT_TRUE(mainWindow->waitForEvents(
        [&](const std::vector<SeenEvent>&) {
            return seen(ButtonPress, 1) && seen(ButtonRelease, 1) && seen(KeyPress, 0, XK_a) && seen(KeyRelease, 0, XK_a);
        },
        std::chrono::seconds(20)))
        << logs();

    // A tone played on the host is heard on the viewer's own sink.
    {
        TonePlayer tone(toneHz);
        std::vector<float> heard;
        EXPECT_TRUE(waitLong([&] {
            heard = desktop->record(400);
            return rms(heard) > 0.05;
        })) << logs();
        EXPECT_NEAR(dominantFrequency(heard, 48000), toneHz, 20);
    }

    // Closing the window ends the host's session.
    desktop->askToClose(*session);
    EXPECT_TRUE(waitLong([&] { return host->logged(QStringLiteral("host: session ended (viewer left)")); })) << logs();
    EXPECT_TRUE(waitLong([&] { return !desktop->window(mainTitle) && !desktop->window(display2Title); }));
}
