/*
 * Feeds input messages to an Injector and checks the events that the test client's window prints
 * in return. Each test starts its own client and waits for it to be ready before sending anything.
 * The expect helpers note how many lines exist, act, then poll until the expected lines have
 * appeared in order. Pointer positions in the messages are fractions of the injector's bounds,
 * while the client prints whole points.
 */
#include "TestSupport.h"
#include "WaylandDesktop.h"
#include "host/Injector.h"
#include "platform/MacKeyCodes.h"

#include <QJsonObject>
#include <QProcess>

#include <linux/input-event-codes.h>

namespace kestrow {
namespace {

QJsonObject message(const char* type, QJsonObject fields)
{
    fields.insert(QStringLiteral("t"), QLatin1String(type));
    return fields;
}

class WaylandInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_REQUIRE_WAYLAND();
        client_.emplace();
        ASSERT_TRUE(client_->ready());
    }

    // Sends the messages, then waits until the client printed `expected` in order, after what
    // it had printed before.
    void expectEvents(const std::vector<QJsonObject>& messages, const QStringList& expected)
    {
        expectEventsOf([&] {
            for (const auto& m : messages)
                injector_.handle(m);
        }, expected);
    }

    // Takes any action, for cases that use another injector or call something other than handle().
    void expectEventsOf(const std::function<void()>& act, const QStringList& expected)
    {
        // Counted before acting, so an equal line from an earlier step cannot satisfy this one.
        const qsizetype before = client_->lines().size();
        act();
        const bool arrived = test::waitFor([&] {
            const QStringList seen = client_->lines().mid(before);
            // Matches a subsequence: other lines may come in between, but a missing or misplaced
            // one makes the wait fail. Each poll starts again from `before`, since lines() returns
            // the whole history.
            qsizetype at = 0;
            for (const QString& line : seen) {
                if (at < expected.size() && line == expected[at])
                    ++at;
            }
            return at == expected.size();
        });
        EXPECT_TRUE(arrived) << "expected: " << expected.join(QLatin1String(" | ")).toStdString()
                             << "\nseen: " << client_->lines().mid(before).join(QLatin1String(" | ")).toStdString();
    }

    // Optional so that the process starts in SetUp, after the Wayland check, and not when the
    // fixture is constructed.
    std::optional<test::TestClient> client_;
    Injector injector_;
};

TEST_F(WaylandInputTest, PointerMessagesReachTheWindowUnderThePointer)
{
    EXPECT_EQ(injector_.bounds, QRectF(0, 0, 1920, 1080));
    // The expected points fit fraction times (size - 1), rounded: 0.25 * 1919 = 479.75 gives 480,
    // 0.5 * 1079 = 539.5 gives 540, and 0.6 * 1919 = 1151.4 gives 1151. A fraction of 1 therefore
    // lands on the last point, 1919, and not on 1920, outside the output.
    expectEvents({message("mm", {{"x", 0.25}, {"y", 0.5}})}, {QStringLiteral("motion 480 540")});
    expectEvents({message("mm", {{"x", 1}, {"y", 1}})}, {QStringLiteral("motion 1919 1079")});
    expectEvents({message("mb", {{"x", 0.5}, {"y", 0.5}, {"b", 0}, {"d", true}}),
                  message("mm", {{"x", 0.6}, {"y", 0.5}}),
                  message("mb", {{"x", 0.6}, {"y", 0.5}, {"b", 0}, {"d", false}}),
                  message("mb", {{"x", 0.6}, {"y", 0.5}, {"b", 1}, {"d", true}}),
                  message("mb", {{"x", 0.6}, {"y", 0.5}, {"b", 1}, {"d", false}})},
                 {QStringLiteral("button %1 1").arg(BTN_LEFT), QStringLiteral("motion 1151 540"),
                  QStringLiteral("button %1 0").arg(BTN_LEFT), QStringLiteral("button %1 1").arg(BTN_RIGHT),
                  QStringLiteral("button %1 0").arg(BTN_RIGHT)});
    // Positive amounts scroll up and left.
    expectEvents({message("sc", {{"dx", 0}, {"dy", 30}}), message("sc", {{"dx", -20}, {"dy", 0}})},
                 {QStringLiteral("axis 0 -30"), QStringLiteral("axis 1 20")});
    // One per message handled above: two moves, five in the button sequence and two scrolls.
    EXPECT_EQ(injector_.count, 9);
}

TEST_F(WaylandInputTest, OnAScaledOutputThePointerMovesInTheLayoutsPoints)
{
    QProcess swaymsg;
    swaymsg.start(QStringLiteral("swaymsg"),
                  {QStringLiteral("output"), QStringLiteral("HEADLESS-1"), QStringLiteral("scale"), QStringLiteral("2")});
    // The new scale must be in place before the next injector is built; injector_ was constructed
    // with the fixture, before the change.
    ASSERT_TRUE(swaymsg.waitForFinished(10000) && swaymsg.exitCode() == 0);
    Injector scaled; // reads the outputs as they are now
    // 1920 x 1080 at scale 2 is 960 x 540 points, so 0.25 * 959 = 239.75 arrives as 240.
    EXPECT_EQ(scaled.bounds, QRectF(0, 0, 960, 540));
    expectEventsOf([&] { scaled.handle(message("mm", {{"x", 0.25}, {"y", 0.5}})); }, {QStringLiteral("motion 240 270")});
}

TEST_F(WaylandInputTest, KeysArriveByPositionAndTextWithTheShiftItNeeds)
{
    // The first placeholder is the evdev key code, the second 1 for a press and 0 for a release.
    const auto a = QStringLiteral("key %1 %2");
    expectEvents({message("k", {{"c", 0x00}, {"d", true}, {"f", double(macflag::command)}, {"s", "a"}}),
                  message("k", {{"c", 0x00}, {"d", false}, {"f", double(macflag::command)}})},
                 {a.arg(KEY_LEFTMETA).arg(1), a.arg(KEY_A).arg(1), a.arg(KEY_LEFTMETA).arg(0),
                  a.arg(KEY_A).arg(0)});
    // Text goes with the key that makes it, held as long as the viewer holds it: "A" is Shift and
    // the A key.
    expectEvents({message("k", {{"c", 0x00}, {"d", true}, {"syn", true}, {"s", "A"}}),
                  message("k", {{"c", 0x00}, {"d", false}, {"syn", true}, {"s", "A"}})},
                 {a.arg(KEY_LEFTSHIFT).arg(1), a.arg(KEY_A).arg(1), a.arg(KEY_LEFTSHIFT).arg(0),
                  a.arg(KEY_A).arg(0)});
    // A key whose text this keymap makes elsewhere (the A position of an AZERTY viewer gives "q")
    // types that text.
    expectEvents({message("k", {{"c", 0x00}, {"d", true}, {"s", "q"}}), message("k", {{"c", 0x00}, {"d", false}})},
                 {a.arg(KEY_Q).arg(1), a.arg(KEY_Q).arg(0)});
    // A held modifier is released with everything else when the session lets go.
    expectEvents({message("fl", {{"c", mackey::option}, {"d", true}, {"f", double(macflag::option)}}),
                  message("mb", {{"x", 0.5}, {"y", 0.5}, {"b", 0}, {"d", true}})},
                 {a.arg(KEY_LEFTALT).arg(1), QStringLiteral("button %1 1").arg(BTN_LEFT)});
    // The client must see both releases, the key's first; the checks after it confirm that the
    // injector's own record of held keys and buttons is empty too.
    expectEventsOf([&] { injector_.releaseAll(); },
                   {a.arg(KEY_LEFTALT).arg(0), QStringLiteral("button %1 0").arg(BTN_LEFT)});
    EXPECT_TRUE(injector_.keysDown().empty());
    EXPECT_TRUE(injector_.buttons().empty());
}

} // namespace
} // namespace kestrow
