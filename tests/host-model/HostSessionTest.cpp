// A real host session on a real (unconnected) peer link, with capture stood in for: its start,
// the offer, the control dispatch, the clipboard both ways, link states and its end.
#include "HostFixture.h"
#include "Waiting.h"

#include "host/HostSession.h"
#include "host/PointerShape.h"
#include "platform/Clipboard.h"
#include "platform/X11Cursor.h"

#include <QImage>

using namespace kestrow;
using namespace kestrow::test;
using namespace std::chrono_literals;

namespace {

// A capture whose start completes when the test says so.
class FakeSource : public FrameSource {
public:
    // Only keeps the callback; the session hears nothing until the test calls finish().
    void start(std::function<void(const CaptureResult&)> done) override { pending = std::move(done); }
    void stop() override { ++stops; }
    void finish(const CaptureResult& result)
    {
        ASSERT_TRUE(pending);
        // The callback is taken out before it runs. A second finish() without a new start()
        // therefore fails the test, and a start() made from inside the callback is not
        // overwritten.
        std::exchange(pending, nullptr)(result);
    }

    std::function<void(const CaptureResult&)> pending;
    int stops = 0;
};

// The top edge is at 0, and the picture has as many pixels as the area has units, so the scale is
// 1.
ScreenGeometry geometry(int x, int width, int height)
{
    return ScreenGeometry{QRectF(x, 0, width, height), width, height};
}

// Swaps the fixture's fake session for a real HostSession while keeping its handshake helpers. The
// fixture's own list of sessions stays empty here; the accepted one is in `session`.
class HostSessionTest : public HostFixture {
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        host->setAllowControl(true);
        // Has to follow the base SetUp(), which creates the model with the fake factory. restart()
        // would put the fake one back.
        host->sessionFactory = [this](HostModel& model, const Pending& request,
                                      const QString& sid) -> std::shared_ptr<HostSessionLink> {
            auto peer = Peer::create({}, false);
            if (!peer)
                return nullptr;
            std::vector<std::shared_ptr<FrameSource>> list;
            // A test may have a second session accepted, and index 0 must then be the main display
            // of the newest one.
            sources.clear();
            for (int i = 0; i < displays; ++i) {
                // The first display gets the screen track and the others a numbered one: three
                // displays give the screen track, "screen1" and "screen2", in the same order as
                // the sources.
                if (i == 0)
                    peer->addScreenTrack();
                else
                    peer->addDisplayTrack(QStringLiteral("screen%1").arg(i));
                // Both lists share the object, so finishing it from the test reaches the session.
                sources.push_back(std::make_shared<FakeSource>());
                list.push_back(sources.back());
            }
            session = std::make_shared<HostSession>(model, sid, request.viewerId, request.name, peer, list,
                                                    std::make_unique<Injector>(), std::make_shared<SoundSender>());
            // The link is never connected, so what would go over the control channel is collected
            // here instead.
            session->sendHook = [this](const QJsonObject& message) { control.push_back(message); };
            return session;
        };
    }

    void TearDown() override
    {
        // The session was created with a reference to the model, so the test's share is given up
        // before the base destroys the model.
        session.reset();
        HostFixture::TearDown();
    }

    // A session whose captures all started: the main display 1280×720 at the origin, further
    // ones beside it.
    void live(int count = 1)
    {
        // The factory reads this during approve(), so it must be set before that call.
        displays = count;
        approve(viewer, sid);
        ASSERT_TRUE(session);
        for (int i = 0; i < count; ++i)
            sources[std::size_t(i)]->finish(geometry(1280 * i, 1280, 720));
        // The offer is awaited because it need not be there when the last capture reports. It
        // stays in `sent`, so a test that counts messages later has to call take() first.
        ASSERT_TRUE(waitFor([&] { return !signalled("offer").empty(); }));
    }

    // Looks through the set-up messages without removing them. controlOf() does the same for the
    // control channel.
    std::vector<QJsonObject> signalled(const char* t)
    {
        std::vector<QJsonObject> found;
        for (const Sent& s : sent)
            if (s.body.value(QStringLiteral("t")) == QLatin1String(t))
                found.push_back(s.body);
        return found;
    }

    std::vector<QJsonObject> controlOf(const char* t)
    {
        std::vector<QJsonObject> found;
        for (const QJsonObject& m : control)
            if (m.value(QStringLiteral("t")) == QLatin1String(t))
                found.push_back(m);
        return found;
    }

    // Clears what was collected before, so only answers to this message count. Anything but a
    // single answer comes back as a count: silence reads as {"replies": 0}.
    QJsonObject reply(const QJsonObject& message)
    {
        control.clear();
        session->control(message);
        return control.size() == 1 ? control[0] : QJsonObject{{QStringLiteral("replies"), int(control.size())}};
    }

    Viewer viewer;
    QString sid = QStringLiteral("s-1");
    int displays = 1;
    std::vector<std::shared_ptr<FakeSource>> sources;
    std::shared_ptr<HostSession> session;
    std::vector<QJsonObject> control;
};

// Gives a braced list of pairs the type QJsonObject and changes nothing in it.
QJsonObject message(QJsonObject fields) { return fields; }

} // namespace

TEST_F(HostSessionTest, TheOfferWaitsForEveryCaptureAndInfoCountsTheStartedOnes)
{
    NEEDS_DISPLAY();
    // Set by hand instead of through live(), because the test needs to choose the order in which
    // the captures report.
    displays = 3;
    StderrCapture log;
    approve(viewer, sid);
    ASSERT_TRUE(session);
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: session accepted for Field Laptop")));
    // The last display reports first and fails, then the main one starts, and the middle one is
    // still out. A failure counts as a report, so the offer waits for the middle one alone.
    sources[2]->finish(CaptureError{QStringLiteral("x11"), 3, QStringLiteral("the monitor went away")});
    sources[0]->finish(geometry(0, 1280, 720));
    waitFor([] { return false; }, 200); // nothing is due: give a stray offer the chance to show
    EXPECT_TRUE(signalled("offer").empty());
    sources[1]->finish(geometry(1280, 1024, 768));
    ASSERT_TRUE(waitFor([&] { return !signalled("offer").empty(); }));
    const auto offers = signalled("offer");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].value(QStringLiteral("sid")).toString(), sid);
    EXPECT_TRUE(offers[0].value(QStringLiteral("sdp")).toString().startsWith(QStringLiteral("v=0")));
    // The log counts displays from one, so the source at index 2 is display 3.
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: capture of display 3 failed: the monitor went away")));
    // The injector starts with the main display's area, not with the union of both.
    EXPECT_EQ(session->injector().bounds, QRectF(0, 0, 1280, 720));

    // The channel is open: "info" tells the main picture's size and the displays that started.
    control.clear();
    // Called directly, in place of the channel opening on a connected link.
    session->peer().onControlOpen();
    const auto infos = controlOf("info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].value(QStringLiteral("w")).toInt(), 1280);
    EXPECT_EQ(infos[0].value(QStringLiteral("h")).toInt(), 720);
    // Three captures were asked for and one failed, which leaves two.
    EXPECT_EQ(infos[0].value(QStringLiteral("displays")).toInt(), 2);
    EXPECT_EQ(infos[0].value(QStringLiteral("name")).toString(), QStringLiteral("Studio Desk"));
    // Only the type is pinned down, not the value.
    EXPECT_TRUE(infos[0].value(QStringLiteral("canControl")).isBool());
}

TEST_F(HostSessionTest, AFailedMainCaptureRejectsThenSaysByeAndNeverOffers)
{
    NEEDS_DISPLAY();
    displays = 2;
    approve(viewer, sid);
    ASSERT_TRUE(session);
    take();
    StderrCapture log;
    sources[0]->finish(CaptureError{QStringLiteral("x11"), 1, QStringLiteral("no MIT-SHM")});
    const auto replies = take();
    // Both messages are sent from within finish(), so no waiting is needed. The reason has to go
    // out before the "bye" that closes the request.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].body.value(QStringLiteral("t")).toString(), QStringLiteral("reject"));
    EXPECT_EQ(replies[0].body.value(QStringLiteral("reason")).toString(), QStringLiteral("no-screen-permission"));
    EXPECT_EQ(replies[1].body.value(QStringLiteral("t")).toString(), QStringLiteral("bye"));
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: session ended (screen capture failed)")));
    EXPECT_FALSE(host->session());
    EXPECT_EQ(sources[0]->stops, 1);
    // The second capture is stopped too, although its start has not completed yet.
    EXPECT_EQ(sources[1]->stops, 1);
    EXPECT_TRUE(session->peer().isClosed());
    // The other display reporting afterwards changes nothing.
    sources[1]->finish(geometry(1280, 1280, 720));
    waitFor([] { return false; }, 200); // give a stray message the chance to show
    EXPECT_TRUE(take().empty());
}

TEST_F(HostSessionTest, ControlMessagesAreAnsweredAsTheProtocolSays)
{
    NEEDS_DISPLAY();
    live();
    const QJsonObject pongZero{{QStringLiteral("t"), QStringLiteral("pong")}, {QStringLiteral("ts"), 0}, {QStringLiteral("n"), 0}};
    struct Case {
        const char* what;
        QJsonObject in;
        QJsonObject out;
    };
    // "ts" comes back as it was sent, number or text, and as 0 when it is missing. "n" counts
    // input messages, so these cases have to run before the pointer moves below for it to be 0.
    const std::vector<Case> cases = {
        {"ping with a number", {{"t", "ping"}, {"ts", 1766500000.25}}, {{"t", "pong"}, {"ts", 1766500000.25}, {"n", 0}}},
        {"ping with a text", {{"t", "ping"}, {"ts", "later"}}, {{"t", "pong"}, {"ts", "later"}, {"n", 0}}},
        {"ping without ts", {{"t", "ping"}}, pongZero},
        {"update without a hook", {{"t", "update"}}, {{"t", "updating"}, {"ok", false}}},
        {"caps without localCursor", {{"t", "caps"}, {"localCursor", false}}, {{"replies", 0}}},
        {"no t at all", {{"x", 0.5}}, {{"replies", 0}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reply(c.in), c.out) << c.what;
    EXPECT_FALSE(session->viewerDrawsCursor());

    // Every input message is counted, whatever the injector made of it; unknown ones are not.
    for (int i = 0; i < 10; ++i)
        session->control(message({{"t", "mm"}, {"x", 0.1 * i}, {"y", 0.5}}));
    session->control(message({{"t", "zoom"}}));
    // Ten moves were sent, and neither "zoom" nor the pings add to them, so the answer is 10 and
    // not 11.
    EXPECT_EQ(reply(message({{"t", "ping"}, {"ts", 7}})).value(QStringLiteral("n")).toInt(), 10);

    // An update hook answers when it knows, on this session's channel.
    HostModel::Answer later;
    host->onUpdateRequest = [&](HostModel::Answer answer) { later = std::move(answer); };
    // The hook only stores the answer, so nothing may be sent yet. This call also empties the
    // list, which leaves the later "updating" as its sole entry.
    EXPECT_EQ(reply(message({{"t", "update"}})), QJsonObject({{"replies", 0}}));
    ASSERT_TRUE(later);
    later(true);
    EXPECT_EQ(control, std::vector<QJsonObject>{message({{"t", "updating"}, {"ok", true}})});
}

TEST_F(HostSessionTest, InputGoesToTheAddressedDisplayAndOutOfRangeValuesStayInside)
{
    NEEDS_DISPLAY();
    // The main display covers x from 0 to 1279 and the second one from 1280 to 2559, both 720
    // high.
    live(2);
    struct Case {
        const char* what;
        QJsonObject in;
        QPointF expected;
    };
    // The order matters, because the last two cases depend on the display used before them. A
    // position is the display's origin plus the fraction times its size less one: 1.5 is cut to 1
    // and gives 1279, and 0.5 gives 0.5 × 1279 = 639.5. The third case goes back to the main
    // display although the second was used last, so the fourth and fifth land on the main one as
    // well.
    const std::vector<Case> cases = {
        {"beyond the edges: clamped", {{"t", "mm"}, {"x", 1.5}, {"y", -0.2}}, {1279, 0}},
        {"on the second display", {{"t", "mm"}, {"x", 0}, {"y", 0}, {"disp", 1}}, {1280, 0}},
        {"no display index: the main one", {{"t", "mm"}, {"x", 1}, {"y", 1}}, {1279, 719}},
        {"a display not shared: the one last used", {{"t", "mm"}, {"x", 0.5}, {"y", 0}, {"disp", 2}}, {639.5, 0}},
        {"an index that is no number: the one last used", {{"t", "mm"}, {"x", 0}, {"y", 0}, {"disp", "1"}}, {0, 0}},
    };
    for (const Case& c : cases) {
        session->control(c.in);
        ASSERT_TRUE(session->injector().lastPoint) << c.what;
        EXPECT_EQ(*session->injector().lastPoint, c.expected) << c.what;
    }

    // Numbers outside the protocol inject nothing and hold nothing.
    session->control(message({{"t", "k"}, {"c", 70000}, {"d", true}, {"f", 0}, {"s", ""}}));
    session->control(message({{"t", "mb"}, {"b", 1e12}, {"d", true}, {"x", 0.5}, {"y", 0.5}}));
    session->control(message({{"t", "sc"}, {"dx", 0}, {"dy", 1e20}}));
    // Both presses had "d" set and would have left something held if they had been accepted. The
    // scroll leaves no state to look at; it only has to be survived.
    EXPECT_TRUE(session->injector().keysDown().empty());
    EXPECT_TRUE(session->injector().buttons().empty());
}

TEST_F(HostSessionTest, ClipboardTextCrossesBothWaysWithoutEchoUpToTheLimit)
{
    NEEDS_DISPLAY();
    // The clipboard is shared by the whole process, so a known text is put there before the
    // session starts and takes it as its starting point.
    platform::Clipboard& clipboard = platform::Clipboard::shared();
    clipboard.setText(QStringLiteral("there before the session"));
    live();
    session->peer().onControlOpen();
    control.clear();
    time->clock.advance(600ms);
    EXPECT_TRUE(controlOf("clip").empty()); // what was there at the start stays here

    clipboard.setText(QStringLiteral("copied on the host · ünïcode"));
    // Time stands still under the manual clock, so each check moves it on by 500 ms while waiting
    // for the change to be noticed.
    ASSERT_TRUE(waitFor([&] {
        time->clock.advance(500ms);
        return !controlOf("clip").empty();
    }));
    EXPECT_EQ(controlOf("clip")[0].value(QStringLiteral("s")).toString(), QStringLiteral("copied on the host · ünïcode"));

    // From the viewer: exactly at the limit it is applied (multi-byte characters count as
    // bytes), and not sent back.
    const QString atLimit = QString(499'999, QChar(0x00e9)) + QStringLiteral("ab");
    // The letter é takes two bytes in UTF-8: 499,999 × 2 + 2 = 1,000,000 bytes.
    ASSERT_EQ(atLimit.toUtf8().size(), 1'000'000);
    control.clear();
    {
        StderrCapture log;
        session->control(message({{"t", "clip"}, {"s", atLimit}}));
        // The log counts characters where the limit counts bytes: 499,999 + 2 = 500,001.
        EXPECT_TRUE(log.text().contains(QStringLiteral("host: clipboard text received (500001 characters)")));
    }
    EXPECT_EQ(clipboard.text(), atLimit);
    // Four rounds make 2 s of clock time, several times what the host's own copy was given per
    // check, so an echo would have shown.
    for (int i = 0; i < 4; ++i) {
        waitFor([] { return false; }, 50);
        time->clock.advance(500ms);
    }
    EXPECT_TRUE(controlOf("clip").empty());

    // One byte more is ignored.
    session->control(message({{"t", "clip"}, {"s", atLimit + QLatin1Char('c')}}));
    // A value that is not text is ignored too, and must not be taken as an empty text that clears
    // the clipboard.
    session->control(message({{"t", "clip"}, {"s", 42}}));
    EXPECT_EQ(clipboard.text(), atLimit);
    EXPECT_EQ(session->clipText(), atLimit);
}

TEST_F(HostSessionTest, ADroppedLinkReleasesInputAndEndsAfterTwentySecondsUnlessItComesBack)
{
    NEEDS_DISPLAY();
    live();
    // The reference stays usable after the session has ended, because the test still holds the
    // session.
    Peer& peer = session->peer();
    const QJsonObject shiftDown = message({{"t", "fl"}, {"c", 56}, {"d", true}, {"f", 0x20000}});
    session->control(shiftDown);
    ASSERT_FALSE(session->injector().keysDown().empty());

    StderrCapture log;
    peer.onState(LinkState::disconnected);
    // Held keys are let go as soon as the link drops, not when the session ends; otherwise they
    // would stay down for the whole wait.
    EXPECT_TRUE(session->injector().keysDown().empty());
    EXPECT_EQ(session->injector().flags(), 0u);
    time->clock.advance(19s);
    peer.onState(LinkState::connected);
    // This is 24 s after the drop and past the limit of 20 s, so coming back must have cancelled
    // the wait.
    time->clock.advance(5s);
    EXPECT_EQ(host->session(), session);
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: link disconnected")));
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: link connected")));

    peer.onState(LinkState::disconnected);
    // The second drop starts a full wait of its own: 19,999 ms keep the session, and 1 ms more
    // ends it.
    time->clock.advance(19'999ms);
    EXPECT_EQ(host->session(), session);
    take();
    time->clock.advance(1ms);
    EXPECT_FALSE(host->session());
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: session ended (connection lost)")));
    const auto replies = take();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body.value(QStringLiteral("t")).toString(), QStringLiteral("bye"));
    // Nothing fires for an ended session.
    peer.onState(LinkState::failed);
    time->clock.advance(30s);
    EXPECT_TRUE(take().empty());
}

TEST_F(HostSessionTest, AFailedLinkEndsTheSessionAndByeIsSentOnce)
{
    NEEDS_DISPLAY();
    live();
    // Drops the offer that live() left behind, so that only the messages of the ending are
    // counted.
    take();
    session->peer().onState(LinkState::failed);
    EXPECT_FALSE(host->session());
    // The session is already over, so this must not send a second "bye".
    host->endSession(QStringLiteral("ended here"));
    const auto replies = take();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, (QJsonObject{{QStringLiteral("t"), QStringLiteral("bye")}, {QStringLiteral("sid"), sid}}));
    EXPECT_EQ(sources[0]->stops, 1);
    EXPECT_TRUE(session->peer().isClosed());
}

TEST_F(HostSessionTest, ALinkTheViewerClosedWaitsAMomentForItsByeBeforeItCountsAsLost)
{
    NEEDS_DISPLAY();
    // "bye" through the server right after the link's end: the viewer left.
    live();
    StderrCapture log;
    session->peer().onState(LinkState::closed);
    // Unlike a failed link, a closed one does not end the session at once.
    EXPECT_EQ(host->session(), session);
    time->clock.advance(1s);
    // Arrives before the wait is over, so the log gives the viewer's leaving as the reason and not
    // a lost connection.
    deliver(viewer, message({{"t", "bye"}, {"sid", sid}}));
    EXPECT_FALSE(host->session());
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: session ended (viewer left)")));

    // No "bye": lost once the moment is over, and nothing fires for the ended session later.
    session.reset();
    // live() waits for an offer in the list, and the first session's would satisfy it at once. The
    // old session is dropped for the same reason: live() checks that one exists.
    take();
    sid = QStringLiteral("s-2");
    live();
    session->peer().onState(LinkState::closed);
    // Written with the session's own constant, so the test checks both sides of the limit whatever
    // its length.
    time->clock.advance(HostSession::byeAfterClose - 1ms);
    EXPECT_EQ(host->session(), session);
    time->clock.advance(1ms);
    EXPECT_FALSE(host->session());
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: session ended (connection lost)")));
}

TEST_F(HostSessionTest, AViewerThatDrawsThePointerGetsItsShape)
{
    NEEDS_DISPLAY();
    live();
    StderrCapture log;
    session->control(message({{"t", "caps"}, {"localCursor", true}}));
    EXPECT_TRUE(session->viewerDrawsCursor());
    control.clear();
    time->clock.advance(100ms);
    const auto shapes = controlOf("cur");
    ASSERT_EQ(shapes.size(), 1u);
    const QJsonObject cur = shapes[0];
    EXPECT_EQ(cur.value(QStringLiteral("v")).toInt(), 2);
    const int w = cur.value(QStringLiteral("w")).toInt(), h = cur.value(QStringLiteral("h")).toInt();
    const QImage png = QImage::fromData(QByteArray::fromBase64(cur.value(QStringLiteral("png")).toString().toLatin1()), "PNG");
    // "w" and "h" give the size at which the pointer is drawn, and the picture has twice as many
    // pixels each way.
    EXPECT_EQ(png.size(), QSize(2 * w, 2 * h));
    EXPECT_TRUE(log.text().contains(QStringLiteral("host: viewer draws the pointer itself")));
    // The same shape is not sent again.
    time->clock.advance(300ms);
    // The list was not cleared after the first shape, so one entry means that nothing was added in
    // the 300 ms since.
    EXPECT_EQ(controlOf("cur").size(), 1u);
}

// Needs neither host nor display, because the function works on the image alone.
TEST(PointerShape, IsRenderedAtTwiceItsSizeWithItsTransparencyWithinTheLimits)
{
    x11::CursorImage image;
    image.width = 3;
    image.height = 2;
    image.hotX = 1;
    image.hotY = 1;
    // Six pixels for 3 × 2, row by row: the first is opaque blue and the last fully transparent.
    // Doubled to 6 × 4, they fill the corners checked below at (0, 0) and (5, 3).
    image.argb = {0xff0000ff, 0x00000000, 0x80800000, 0xff00ff00, 0xffffffff, 0x00000000};
    const auto shape = renderPointerShape(image);
    ASSERT_TRUE(shape);
    // Size and hot spot stay in the units of the original image; only the picture is doubled.
    EXPECT_EQ(shape->w, 3);
    EXPECT_EQ(shape->hx, 1);
    const QImage png = QImage::fromData(shape->png, "PNG");
    ASSERT_EQ(png.size(), QSize(6, 4));
    EXPECT_TRUE(png.hasAlphaChannel());
    EXPECT_EQ(qAlpha(png.pixel(0, 0)), 255);
    EXPECT_EQ(qBlue(png.pixel(0, 0)), 255);
    EXPECT_EQ(qAlpha(png.pixel(5, 3)), 0);

    // One pixel above the widest accepted image, which is 128. The pixels are refilled with each
    // width so that their number keeps matching width × height and only the limit decides.
    image.width = 129;
    image.height = 1;
    image.argb.assign(129, 0xffffffff);
    EXPECT_FALSE(renderPointerShape(image));
    image.width = 128;
    image.argb.assign(128, 0xffffffff);
    EXPECT_TRUE(renderPointerShape(image));
}
