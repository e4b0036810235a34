// Input through the remote-desktop portal, as on GNOME and KDE: the test back end serves that
// portal here (KESTROW_TEST_REMOTE_DESKTOP) and prints each event it is asked to inject.
#include "PortalCaptureFixture.h"
#include "WaylandDesktop.h"
#include "host/Injector.h"
#include "platform/MacKeyCodes.h"
#include "platform/Permissions.h"
#include "platform/PortalInputInjector.h"
#include "platform/ScreenCastPortal.h"

#include <QFile>
#include <QJsonObject>

#include <linux/input-event-codes.h>

namespace kestrow {
namespace {

QJsonObject message(const char* type, QJsonObject fields)
{
    fields.insert(QStringLiteral("t"), QLatin1String(type));
    return fields;
}

// What the back end printed, one line each, from the lines starting with one of `kinds`.
QStringList backendLines(const QStringList& kinds)
{
    QFile log(qEnvironmentVariable("KESTROW_WAYLAND_LOGS") + QStringLiteral("/portal-backend.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QString& line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'))) {
        for (const QString& kind : kinds) {
            if (line.startsWith(kind + QLatin1Char(' ')))
                lines << line;
        }
    }
    return lines;
}

// Lets queued calls reach the back end.
void settle()
{
    test::waitFor([] { return false; }, std::chrono::milliseconds(300));
}

const QStringList inputKinds{QStringLiteral("motion"), QStringLiteral("button"), QStringLiteral("axis"),
                             QStringLiteral("key"), QStringLiteral("keysym")};

// Which devices the back end's "user" lets the next session drive (deviceType bits).
void allowDevices(std::uint32_t devices)
{
    QFile file(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/kestrow-test-devices"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::number(devices));
}

class RemoteDesktopInputTest : public test::PortalCaptureFixture {
protected:
    void SetUp() override
    {
        KESTROW_REQUIRE_WAYLAND();
        if (qEnvironmentVariableIsEmpty("KESTROW_TEST_REMOTE_DESKTOP"))
            GTEST_SKIP() << "needs the test back end's remote-desktop portal";
        PortalCaptureFixture::SetUp();
    }

    // Handles the messages, then waits until the back end printed `expected` after what it had
    // printed before.
    void expectInjected(Injector& injector, const std::vector<QJsonObject>& messages, const QStringList& expected)
    {
        const qsizetype before = backendLines(inputKinds).size();
        for (const auto& m : messages)
            injector.handle(m);
        const bool arrived = test::waitFor([&] { return backendLines(inputKinds).mid(before) == expected; });
        EXPECT_TRUE(arrived) << "expected: " << expected.join(QLatin1String(" | ")).toStdString()
                             << "\nseen: " << backendLines(inputKinds).mid(before).join(QLatin1String(" | ")).toStdString();
    }

};

TEST_F(RemoteDesktopInputTest, TheViewersInputGoesThroughThePortalOnTheSharedStream)
{
    ASSERT_TRUE(platform::currentPermissions().access);
    ScreenCapturer capturer(sink_);
    const auto result = startAndWait(capturer);
    ASSERT_TRUE(result);
    const auto* geometry = std::get_if<ScreenGeometry>(&*result);
    ASSERT_TRUE(geometry) << std::get<CaptureError>(*result).description.toStdString();
    // One dialog asked for the screen and the devices together.
    EXPECT_EQ(test::chooserCalls(), 1);
    ASSERT_EQ(backendLines({QStringLiteral("devices")}).size(), 1);
    EXPECT_TRUE(backendLines({QStringLiteral("devices")}).front().startsWith(QStringLiteral("devices types=3 ")));
    ASSERT_TRUE(portal::inputSession());
    const std::uint32_t node = portal::inputSession()->streams().front().node;
    EXPECT_TRUE(platform::currentPermissions().access);

    Injector injector;
    injector.bounds = geometry->bounds; // as the session sets it
    const auto motion = [node](double x, double y) { return QStringLiteral("motion %1 %2 %3").arg(node).arg(x).arg(y); };
    const auto button = [](int code, int state) { return QStringLiteral("button %1 %2").arg(code).arg(state); };
    expectInjected(injector, {message("mm", {{"x", 0.25}, {"y", 0.5}}), message("mm", {{"x", 1}, {"y", 1}})},
                   {motion(479.75, 539.5), motion(1919, 1079)});
    expectInjected(injector,
                   {message("mb", {{"x", 0.5}, {"y", 0.5}, {"b", 0}, {"d", true}}),
                    message("mb", {{"x", 0.5}, {"y", 0.5}, {"b", 0}, {"d", false}}),
                    message("mb", {{"x", 0.5}, {"y", 0.5}, {"b", 1}, {"d", true}}),
                    message("mb", {{"x", 0.5}, {"y", 0.5}, {"b", 1}, {"d", false}})},
                   {motion(959.5, 539.5), button(BTN_LEFT, 1), motion(959.5, 539.5), button(BTN_LEFT, 0),
                    motion(959.5, 539.5), button(BTN_RIGHT, 1), motion(959.5, 539.5), button(BTN_RIGHT, 0)});
    // Positive amounts scroll up and left: negative on the portal's axes.
    expectInjected(injector, {message("sc", {{"dx", 0}, {"dy", 30}}), message("sc", {{"dx", -20}, {"dy", 0}})},
                   {QStringLiteral("axis 0 -30 finish"), QStringLiteral("axis 20 0 finish")});
    // Shortcuts by key position as evdev codes, with the modifiers the event carries.
    const auto key = [](int code, int state) { return QStringLiteral("key %1 %2").arg(code).arg(state); };
    expectInjected(injector,
                   {message("k", {{"c", 0x00}, {"d", true}, {"f", double(macflag::command)}, {"s", "a"}}),
                    message("k", {{"c", 0x00}, {"d", false}, {"f", double(macflag::command)}})},
                   {key(KEY_LEFTMETA, 1), key(KEY_A, 1), key(KEY_LEFTMETA, 0), key(KEY_A, 0)});
    // Text as key symbols, typed in the desktop's own layout and held as long as the viewer holds
    // its key: the A position of an AZERTY viewer gives "q".
    const auto symbol = [](int keysym, int state) { return QStringLiteral("keysym %1 %2").arg(keysym).arg(state); };
    expectInjected(injector,
                   {message("k", {{"c", 0x00}, {"d", true}, {"syn", true}, {"s", "A"}}),
                    message("k", {{"c", 0x00}, {"d", false}, {"syn", true}, {"s", "A"}}),
                    message("k", {{"c", 0x00}, {"d", true}, {"s", "q"}}), message("k", {{"c", 0x00}, {"d", false}})},
                   {symbol('A', 1), symbol('A', 0), symbol('q', 1), symbol('q', 0)});
    // What the session holds is let go through the portal too.
    expectInjected(injector,
                   {message("fl", {{"c", mackey::option}, {"d", true}, {"f", double(macflag::option)}}),
                    message("k", {{"c", 0x0E}, {"d", true}, {"s", "e"}}),
                    message("mb", {{"x", 0}, {"y", 0}, {"b", 2}, {"d", true}})},
                   {key(KEY_LEFTALT, 1), symbol('e', 1), motion(0, 0), button(BTN_MIDDLE, 1)});
    const qsizetype before = backendLines(inputKinds).size();
    injector.releaseAll();
    const QStringList released{symbol('e', 0), key(KEY_LEFTALT, 0), button(BTN_MIDDLE, 0)};
    EXPECT_TRUE(test::waitFor([&] {
        QStringList seen = backendLines(inputKinds).mid(before);
        std::sort(seen.begin(), seen.end());
        QStringList wanted = released;
        std::sort(wanted.begin(), wanted.end());
        return seen == wanted;
    })) << backendLines(inputKinds).mid(before).join(QLatin1String(" | ")).toStdString();

    // The session's end ends the input with it.
    capturer.stop();
    EXPECT_TRUE(test::waitFor([] { return portal::inputSession() == nullptr; }));
    const qsizetype ended = backendLines(inputKinds).size();
    injector.handle(message("mm", {{"x", 0.5}, {"y", 0.5}}));
    settle();
    EXPECT_EQ(backendLines(inputKinds).size(), ended);
}

TEST_F(RemoteDesktopInputTest, ARestoreTokenGivesTheScreenAndTheDevicesWithoutAsking)
{
    {
        ScreenCapturer first(sink_);
        const auto result = startAndWait(first);
        ASSERT_TRUE(result && std::holds_alternative<ScreenGeometry>(*result));
        first.stop();
    }
    ASSERT_EQ(test::chooserCalls(), 1);
    if (backendLines({QStringLiteral("devices")}) == QStringList{QStringLiteral("devices types=3 persist=0 asked")})
        GTEST_SKIP() << "this portal keeps no remote-desktop grants (xdg-desktop-portal before 1.17)";
    ASSERT_TRUE(screenCastToken(std::nullopt).has_value());

    test::setChooserAnswer(QStringLiteral("refuse"));
    ScreenCapturer second(sink_);
    const auto result = startAndWait(second);
    ASSERT_TRUE(result);
    ASSERT_TRUE(std::holds_alternative<ScreenGeometry>(*result)) << std::get<CaptureError>(*result).description.toStdString();
    EXPECT_EQ(test::chooserCalls(), 1);
    EXPECT_EQ(backendLines({QStringLiteral("devices")}).last(), QStringLiteral("devices types=3 persist=2 restored"));
    ASSERT_TRUE(portal::inputSession());
    EXPECT_EQ(portal::inputSession()->devices(), portal::deviceType::keyboard | portal::deviceType::pointer);
    EXPECT_TRUE(platform::currentPermissions().access);
}

// A declined dialog refuses both; a dialog that shares the screen without the devices (GNOME's
// "allow remote interaction" left off) refuses control only, and nothing is injected.
TEST_F(RemoteDesktopInputTest, ARefusedRequestReadsAsNotGranted)
{
    struct Case {
        const char* name;
        QString chooser;
        std::uint32_t devices;
        bool shares;
    };
    for (const Case& c : {Case{"declined", QStringLiteral("refuse"), 3, false},
                          Case{"view only", QStringLiteral("HEADLESS-1"), 0, true},
                          Case{"pointer only", QStringLiteral("HEADLESS-1"), portal::deviceType::pointer, true}}) {
        SCOPED_TRACE(c.name);
        platform::requestScreenAccess();
        test::setChooserAnswer(c.chooser);
        allowDevices(c.devices);
        ASSERT_TRUE(platform::currentPermissions().access);
        ScreenCapturer capturer(sink_);
        const auto result = startAndWait(capturer);
        ASSERT_TRUE(result);
        EXPECT_EQ(std::holds_alternative<ScreenGeometry>(*result), c.shares);
        EXPECT_FALSE(platform::currentPermissions().access);
        EXPECT_EQ(platform::currentPermissions().screen, c.shares);
        if (c.devices == 0 && c.shares) {
            Injector injector;
            injector.bounds = std::get<ScreenGeometry>(*result).bounds;
            const qsizetype before = backendLines(inputKinds).size();
            injector.handle(message("mm", {{"x", 0.5}, {"y", 0.5}}));
            injector.handle(message("k", {{"c", 0x00}, {"d", true}}));
            settle();
            EXPECT_EQ(backendLines(inputKinds).size(), before);
        }
        capturer.stop();
    }
}

} // namespace
} // namespace kestrow
