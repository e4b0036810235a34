// The real program as the host of a session, on a test X server with two monitors, and a viewer
// without a window speaking through the real signaling server: unattended access, both
// displays' pictures, input, the clipboard both ways, the pointer's shape and the end.
#include "HostProgram.h"
#include "ScriptedViewer.h"
#include "TempHome.h"
#include "TestSupport.h"
#include "TestWindow.h"
#include "Waiting.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QUuid>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <optional>

using namespace kestrow;
using namespace kestrow::test;

namespace {

constexpr QRect mainRect(0, 0, 1280, 720);
constexpr QRect secondRect(1280, 0, 1280, 720);
constexpr std::uint32_t red = 0xc02020;
constexpr std::uint32_t blue = 0x2020c0;
const QString password = QStringLiteral("correct horse battery");

bool waitLong(const std::function<bool()>& condition) { return waitFor(condition, 30'000); }

class HostSessionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_REQUIRE_DISPLAY();
        home.emplace();
        // The main display's window last: it takes the keyboard focus.
        secondWindow.emplace(secondRect, blue);
        mainWindow.emplace(mainRect, red);
        ASSERT_TRUE(mainWindow->ok() && secondWindow->ok());
        monitors.emplace(std::vector<TestMonitor>{{QStringLiteral("KM"), mainRect, true, true},
                                                  {QStringLiteral("KS"), secondRect}});
        ASSERT_TRUE(monitors->ok());
        mainWindow->warpPointer(QPoint(100, 1300)); // out of both pictures

        server.emplace();
        ASSERT_FALSE(server->url().isEmpty()) << server->log().toStdString();
        viewer.emplace(server->url(), server->accessKey(), password);
        host.emplace(QStringLiteral("e2ehost"), server->url(), server->accessKey(), password,
                     PairedViewer{viewer->identity().id(), viewer->identity().pub(), QStringLiteral("Field Laptop")});
        ASSERT_TRUE(host->start());
        ASSERT_TRUE(waitLong([&] { return viewer->online() && viewer->sees(host->id()); }))
            << host->log().toStdString();
    }

    void TearDown() override
    {
        viewer.reset();
        host.reset();
        server.reset();
    }

    // Mouse buttons and keys the X server holds down now.
    bool anythingPressed()
    {
        Display* display = mainWindow->display();
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
        char keys[32] = {};
        XQueryKeymap(display, keys);
        const bool buttons = mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
        return buttons || std::any_of(std::begin(keys), std::end(keys), [](char k) { return k != 0; });
    }

    // Asks for a session and waits until the main display's picture arrives and the control
    // channel is open.
    void startSession()
    {
        viewer->connectTo(host->id(), QUuid::createUuid().toString(QUuid::WithoutBraces));
        const Yuv r = expectedYuv(red);
        ASSERT_TRUE(waitLong([&] {
            const auto screen = viewer->probes.value(QStringLiteral("screen"));
            return screen && screen->centreNear(r.y, r.u, r.v) && viewer->controlOpen;
        })) << host->log().toStdString();
    }

    std::optional<TempHome> home;
    std::optional<TestWindow> secondWindow;
    std::optional<TestWindow> mainWindow;
    std::optional<ScopedMonitors> monitors;
    std::optional<SignalingServer> server;
    std::optional<ScriptedViewer> viewer;
    std::optional<HostProgram> host;
};

QJsonObject msg(QJsonObject fields) { return fields; }

} // namespace

TEST_F(HostSessionEndToEnd, AViewerSeesHearsAndDrivesThisComputerUntilItSaysBye)
{
    const QString sid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    viewer->connectTo(host->id(), sid);

    // Unattended: the proof is enough, and the offer carries both displays.
    ASSERT_TRUE(waitLong([&] { return viewer->peer != nullptr; })) << host->log().toStdString();
    const auto offer = std::find_if(viewer->fromHost.begin(), viewer->fromHost.end(),
                                    [](const QJsonObject& b) { return b.value(QStringLiteral("t")) == QLatin1String("offer"); });
    ASSERT_NE(offer, viewer->fromHost.end());
    EXPECT_TRUE(offer->value(QStringLiteral("sdp")).toString().contains(QStringLiteral("screen1")));
    EXPECT_EQ(viewer->fromHost.front().value(QStringLiteral("unattended")), QJsonValue(true));
    EXPECT_TRUE(host->logged(QStringLiteral("host: showing 2 display(s) with sound")));

    // Each display's own picture arrives on its own track.
    const Yuv r = expectedYuv(red), b = expectedYuv(blue);
    ASSERT_TRUE(waitLong([&] {
        const auto screen = viewer->probes.value(QStringLiteral("screen"));
        const auto screen1 = viewer->probes.value(QStringLiteral("screen1"));
        return screen && screen1 && screen->centreNear(r.y, r.u, r.v) && screen1->centreNear(b.y, b.u, b.v);
    })) << host->log().toStdString();
    EXPECT_EQ(viewer->probes.value(QStringLiteral("screen"))->size(), QSize(1280, 720));
    ASSERT_TRUE(waitLong([&] { return viewer->controlOpen && viewer->count(QStringLiteral("info")) > 0; }));
    const QJsonObject info = viewer->controlOf(QStringLiteral("info")).back();
    EXPECT_EQ(info.value(QStringLiteral("w")).toInt(), 1280);
    EXPECT_EQ(info.value(QStringLiteral("displays")).toInt(), 2);
    EXPECT_EQ(info.value(QStringLiteral("name")).toString(), QStringLiteral("Studio Desk"));
    EXPECT_TRUE(waitLong([&] { return viewer->audioPackets > 0; }));
    // Two seconds after the link came up, the host tells which path it took.
    EXPECT_TRUE(waitLong([&] { return host->logged(QStringLiteral("host: path ")); })) << host->log().toStdString();

    // Input becomes X events in the window on the main display, and "pong" counts it.
    const std::vector<QJsonObject> input = {
        msg({{"t", "mm"}, {"x", 0.25}, {"y", 0.25}}),
        msg({{"t", "mm"}, {"x", 0.5}, {"y", 0.5}}),
        msg({{"t", "mb"}, {"b", 0}, {"d", true}, {"x", 0.5}, {"y", 0.5}, {"c", 1}}),
        msg({{"t", "mb"}, {"b", 0}, {"d", false}, {"x", 0.5}, {"y", 0.5}, {"c", 1}}),
        msg({{"t", "sc"}, {"dx", 0}, {"dy", -120}}),
        msg({{"t", "k"}, {"c", 0}, {"d", true}, {"f", 0}, {"s", "a"}}),
        msg({{"t", "k"}, {"c", 0}, {"d", false}, {"f", 0}, {"s", "a"}}),
    };
    for (const QJsonObject& m : input)
        viewer->sendControl(m);
    auto seen = [&](int type, unsigned detail = 0) {
        const auto& events = mainWindow->events();
        return std::any_of(events.begin(), events.end(),
                           [&](const SeenEvent& e) { return e.type == type && (detail == 0 || e.detail == detail); });
    };
    EXPECT_TRUE(mainWindow->waitForEvents(
        [&](const std::vector<SeenEvent>&) {
            return seen(MotionNotify) && seen(ButtonPress, 1) && seen(ButtonRelease, 1)
                   && (seen(ButtonPress, 4) || seen(ButtonPress, 5)) && seen(KeyPress) && seen(KeyRelease);
        },
        std::chrono::seconds(20)));
    viewer->sendControl(msg({{"t", "ping"}, {"ts", 1766500000.5}}));
    ASSERT_TRUE(waitLong([&] { return viewer->count(QStringLiteral("pong")) > 0; }));
    const QJsonObject pong = viewer->controlOf(QStringLiteral("pong")).back();
    EXPECT_EQ(pong.value(QStringLiteral("ts")).toDouble(), 1766500000.5);
    EXPECT_EQ(pong.value(QStringLiteral("n")).toInt(), int(input.size()));

    // The clipboard both ways, never echoed.
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString fromViewer = QStringLiteral("copied on the viewer · ✓");
    viewer->sendControl(msg({{"t", "clip"}, {"s", fromViewer}}));
    EXPECT_TRUE(waitLong([&] { return clipboard->text() == fromViewer; }));
    const QString fromHost = QStringLiteral("copied on the host");
    clipboard->setText(fromHost);
    ASSERT_TRUE(waitLong([&] { return viewer->count(QStringLiteral("clip")) > 0; })) << host->log().toStdString();
    const auto clips = viewer->controlOf(QStringLiteral("clip"));
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].value(QStringLiteral("s")).toString(), fromHost);

    // Texts far beyond one data-channel piece cross whole, both ways, and still only once.
    const QString bigFromViewer = QString(450'000, QChar(0x00e9)) + QStringLiteral(" from the viewer");
    viewer->sendControl(msg({{"t", "clip"}, {"s", bigFromViewer}}));
    EXPECT_TRUE(waitLong([&] { return clipboard->text() == bigFromViewer; })) << host->log().toStdString();
    const QString bigFromHost = QString(899'982, QLatin1Char('h')) + QStringLiteral(" from the host");
    ASSERT_EQ(bigFromHost.toUtf8().size(), 899'996);
    clipboard->setText(bigFromHost);
    ASSERT_TRUE(waitLong([&] { return viewer->count(QStringLiteral("clip")) > 1; })) << host->log().toStdString();
    waitFor([] { return false; }, 1500); // three of the host's looks at its clipboard
    const auto bigClips = viewer->controlOf(QStringLiteral("clip"));
    ASSERT_EQ(bigClips.size(), 2u);
    EXPECT_TRUE(bigClips[1].value(QStringLiteral("s")).toString() == bigFromHost);

    // The viewer draws the pointer: its shape comes at twice its size.
    viewer->sendControl(msg({{"t", "caps"}, {"localCursor", true}}));
    ASSERT_TRUE(waitLong([&] { return viewer->count(QStringLiteral("cur")) > 0; }));
    const QJsonObject cur = viewer->controlOf(QStringLiteral("cur")).front();
    EXPECT_EQ(cur.value(QStringLiteral("v")).toInt(), 2);
    const QImage shape =
        QImage::fromData(QByteArray::fromBase64(cur.value(QStringLiteral("png")).toString().toLatin1()), "PNG");
    EXPECT_EQ(shape.size(), QSize(2 * cur.value(QStringLiteral("w")).toInt(), 2 * cur.value(QStringLiteral("h")).toInt()));

    // A modifier and a button held when the viewer leaves are let go.
    viewer->sendControl(msg({{"t", "fl"}, {"c", 56}, {"d", true}, {"f", 0x20000}}));
    viewer->sendControl(msg({{"t", "mb"}, {"b", 1}, {"d", true}, {"x", 0.5}, {"y", 0.5}, {"c", 1}}));
    EXPECT_TRUE(waitLong([&] { return anythingPressed(); }));
    EXPECT_GT(host->threadsNamed(QStringLiteral("kestrow.capture")), 0);
    EXPECT_GT(host->udpSockets(), 0);
    viewer->bye();
    ASSERT_TRUE(waitLong([&] { return host->logged(QStringLiteral("host: session ended (viewer left)")); }))
        << host->log().toStdString();
    EXPECT_TRUE(waitLong([&] { return !anythingPressed(); }));
    EXPECT_TRUE(waitLong([&] { return host->threadsNamed(QStringLiteral("kestrow.capture")) == 0; }));
    EXPECT_TRUE(waitLong([&] { return host->udpSockets() == 0; }));
    EXPECT_TRUE(host->running());
}

namespace {

// Drops every UDP packet in this network namespace while it lives: the peer links' path dies,
// the signaling server's TCP connections stay.
class UdpCut {
public:
    UdpCut() { ok_ = nft({"add", "table", "inet", table}) && nft({"add", "chain", "inet", table, "input", "{ type filter hook input priority 0 ; }"}) && nft({"add", "rule", "inet", table, "input", "meta", "l4proto", "udp", "drop"}); }
    ~UdpCut() { restore(); }
    void restore()
    {
        if (std::exchange(ok_, false))
            nft({"delete", "table", "inet", table});
    }
    bool ok() const { return ok_; }

private:
    static bool nft(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("nft"), arguments);
        return process.waitForFinished(10'000) && process.exitCode() == 0;
    }
    static constexpr const char* table = "kestrowcut";
    bool ok_ = false;
};

} // namespace

// Real time passes: the other process's clock cannot be moved.
void pause(int ms) { waitFor([] { return false; }, ms); }

TEST_F(HostSessionEndToEnd, AShortCutKeepsTheSessionWithHeldInputReleased)
{
    startSession();
    viewer->sendControl(msg({{"t", "fl"}, {"c", 56}, {"d", true}, {"f", 0x20000}}));
    viewer->sendControl(msg({{"t", "mb"}, {"b", 1}, {"d", true}, {"x", 0.5}, {"y", 0.5}, {"c", 1}}));
    ASSERT_TRUE(waitLong([&] { return anythingPressed(); }));
    {
        UdpCut cut;
        ASSERT_TRUE(cut.ok());
        ASSERT_TRUE(waitLong([&] { return host->logged(QStringLiteral("host: link disconnected")); }))
            << host->log().toStdString();
        EXPECT_TRUE(waitLong([&] { return !anythingPressed(); }));
        EXPECT_TRUE(waitLong([&] { return viewer->states.contains(LinkState::disconnected); }));
        pause(2000); // five seconds in all
    }
    const int connectedBefore = int(host->log().count(QStringLiteral("host: link connected")));
    ASSERT_TRUE(waitLong([&] { return host->log().count(QStringLiteral("host: link connected")) > connectedBefore; }))
        << host->log().toStdString();
    // Past the 20 seconds a dead link is given, the session is still there and answers.
    pause(21'000);
    EXPECT_FALSE(host->logged(QStringLiteral("host: session ended")));
    viewer->sendControl(msg({{"t", "ping"}, {"ts", 1}}));
    EXPECT_TRUE(waitLong([&] { return viewer->count(QStringLiteral("pong")) > 0; }));
    // Connected for more than ten seconds: the video statistics were logged.
    EXPECT_TRUE(host->logged(QStringLiteral("host: video "))) << host->log().toStdString();
}

TEST_F(HostSessionEndToEnd, ALongCutEndsTheSessionAsConnectionLost)
{
    startSession();
    UdpCut cut;
    ASSERT_TRUE(cut.ok());
    EXPECT_TRUE(waitFor([&] { return host->logged(QStringLiteral("host: session ended (connection lost)")); }, 40'000))
        << host->log().toStdString();
    EXPECT_TRUE(host->running());
}
