/*
 * Hands the Injector the viewer's JSON messages and checks what a window on the X server really
 * receives. The main monitor stands to the right of another, so global point (0, 0) is root pixel
 * (1920, 0) and a forgotten origin shows at once. Events arrive after a delay, so a test either
 * waits for a number of them, which leaves the window's record as it is, or calls settled(), which
 * sends a marker click, returns what came before it and empties the record. Keyboard settings and
 * Caps Lock belong to the server and outlast a test, so they are put back afterwards.
 */
#include "TestSupport.h"
#include "TestWindow.h"
#include "host/Injector.h"

#include <QJsonObject>

#include <algorithm>
#include <optional>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace kestrow {
namespace {

using test::TestMonitor;
using test::ScopedMonitors;
using test::SeenEvent;
using test::TestWindow;

using namespace std::chrono_literals;

// The corner lies away from the root's, so a position converted without the origin would land on
// the other monitor.
constexpr QRect mainRect(1920, 0, 1920, 1080);

// The X server's auto-repeat switched on and made quick while it lives, so that a key the server
// repeats shows it within a short wait.
class QuickServerRepeat {
public:
    // Reads the current settings before changing them, since the destructor has to put them back.
    // The new rate is a 20 ms delay and then a repeat every 10 ms.
    explicit QuickServerRepeat(Display* display)
        : display_(display)
    {
        XKeyboardState state{};
        XGetKeyboardControl(display_, &state);
        wasOn_ = state.global_auto_repeat == AutoRepeatModeOn;
        XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delay_, &interval_);
        XAutoRepeatOn(display_);
        XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 20, 10);
        // Xlib buffers requests; XSync sends them and waits until the server has handled them, so
        // the quick rate is in force before a key is pressed.
        XSync(display_, False);
    }
    ~QuickServerRepeat()
    {
        XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delay_, interval_);
        // The constructor switched the repeat on whatever its state was, so it is switched off
        // again if it had been off.
        if (!wasOn_)
            XAutoRepeatOff(display_);
        XSync(display_, False);
    }
    // A copy would put the old settings back at its own end, while the original still needs the
    // quick ones.
    QuickServerRepeat(const QuickServerRepeat&) = delete;
    QuickServerRepeat& operator=(const QuickServerRepeat&) = delete;

private:
    // Borrowed: the connection has to stay open until the destructor has run.
    Display* display_;
    bool wasOn_ = true;
    // This and the interval below are what the destructor sets if the server's rate could not be
    // read.
    unsigned delay_ = 660;
    unsigned interval_ = 40;
};

// Whether the X server auto-repeats this key when it is held.
bool serverRepeats(Display* display, unsigned keycode)
{
    XKeyboardState state{};
    XGetKeyboardControl(display, &state);
    // One bit for each keycode, eight to a byte: keycode 38 is bit 6 of byte 4.
    return state.auto_repeats[keycode / 8] & (1 << (keycode % 8));
}

void setServerRepeats(Display* display, unsigned keycode, bool on)
{
    XKeyboardControl control{};
    control.key = int(keycode);
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    // KBKey limits the change to this key. With KBAutoRepeatMode alone the request would switch
    // the repeat of the whole keyboard.
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
    XSync(display, False);
}
constexpr QRect leftRect(0, 0, 1920, 1080);

// The main display on the right of another, and a window over the whole screen that receives
// what is injected.
class InjectorTest : public ::testing::Test {
protected:
    // The order matters: the monitors have to be there before the injector, which takes the main
    // display's bounds when it is made. Clearing last drops the events that setting up caused.
    void SetUp() override
    {
        KESTROW_REQUIRE_DISPLAY();
        // Larger than both monitors together, so clicks and motion on either of them reach this
        // window.
        window_.emplace(QRect(0, 0, 5760, 1440));
        ASSERT_TRUE(window_->ok());
        monitors_.emplace(std::vector<TestMonitor>{{QStringLiteral("KM"), mainRect, true, true},
                                                   {QStringLiteral("KL"), leftRect}});
        ASSERT_TRUE(monitors_->ok());
        injector_.emplace();
        window_->clear();
    }

    void TearDown() override
    {
        // Goes first, so that the Caps Lock check below sees the state with no injector at work.
        injector_.reset();
        // The window is missing or not ok when SetUp gave up early. Caps Lock is the server's
        // state and would otherwise still be on in the next test.
        if (window_ && window_->ok() && window_->capsLocked()) {
            Injector unlock;
            unlock.handle({{"t", "fl"}, {"c", 57}, {"d", false}, {"f", 0}});
        }
    }

    // Waits for `count` events of `type` and returns all of that type.
    std::vector<SeenEvent> waitFor(int type, std::size_t count)
    {
        auto ofType = [type](const std::vector<SeenEvent>& events) {
            std::vector<SeenEvent> found;
            std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                         [type](const SeenEvent& e) { return e.type == type; });
            return found;
        };
        // The outcome of the wait is not looked at: after a timeout fewer than `count` events come
        // back, so callers check the size. More can come back too.
        window_->waitForEvents([&](const auto& events) { return ofType(events).size() >= count; });
        return ofType(window_->events());
    }

    // The server handles the injector's requests in their order, but at its own pace.
    bool pointerReaches(const QPoint& root)
    {
        return test::waitFor([&] { return window_->pointer() == root; }, std::chrono::seconds(5));
    }

    // Everything injected so far has reached the window: a middle click sent last has. The
    // events before that click.
    std::vector<SeenEvent> settled()
    {
        // The marker is X button 2, so a test that sends middle clicks of its own cannot use this
        // to look at them: the search would stop at the first. The click also moves the pointer to
        // the middle of the target display.
        injector_->handle({{"t", "mb"}, {"b", 2}, {"d", true}, {"x", 0.5}, {"y", 0.5}});
        injector_->handle({{"t", "mb"}, {"b", 2}, {"d", false}, {"x", 0.5}, {"y", 0.5}});
        auto marker = [](const SeenEvent& e) { return e.type == ButtonPress && e.detail == 2; };
        window_->waitForEvents([&](const auto& events) { return std::any_of(events.begin(), events.end(), marker); });
        const auto& events = window_->events();
        // Copied before the clear below, which empties the record that `events` refers to. If the
        // marker did not arrive, everything received is returned. The marker's own release can
        // still come in after the clear, so callers pick events by type or key.
        std::vector<SeenEvent> before(events.begin(), std::find_if(events.begin(), events.end(), marker));
        window_->clear();
        return before;
    }

    // The presses and releases of one key among the events before settled()'s marker.
    std::vector<int> keyEvents(unsigned keycode, std::vector<SeenEvent>* presses = nullptr)
    {
        // settled() empties the record, so the events of other keys in the same batch are gone
        // after this call; a second call for another key would not find them.
        std::vector<int> types;
        for (const auto& e : settled()) {
            if ((e.type == KeyPress || e.type == KeyRelease) && e.detail == keycode) {
                types.push_back(e.type);
                if (presses && e.type == KeyPress)
                    presses->push_back(e);
            }
        }
        return types;
    }

    // Declared in the order they are set up, so they are destroyed the other way round and the
    // window outlives the other two.
    std::optional<TestWindow> window_;
    std::optional<ScopedMonitors> monitors_;
    std::optional<Injector> injector_;
};

TEST_F(InjectorTest, PositionsLandOnTheTargetDisplaysPixels)
{
    EXPECT_EQ(injector_->bounds, QRectF(0, 0, 1920, 1080)); // starts as the main display
    struct Case {
        QJsonObject message;
        QPointF point;    // global points
        QPoint root;      // where X puts the pointer
    };
    // Fractions are cut to 0..1 and span the size less one, so that 1 is the last pixel and not
    // the first one beyond it. For x 0.25 that gives 0.25 * 1919 = 479.75, and with the origin
    // 2399.75, which X gets as 2400. A missing coordinate or one that is no number counts as 0.
    const Case cases[] = {
        {{{"t", "mm"}, {"x", 1}, {"y", 1}}, {1919, 1079}, {3839, 1079}},
        {{{"t", "mm"}, {"x", 1.5}, {"y", -0.2}}, {1919, 0}, {3839, 0}},
        {{{"t", "mm"}, {"x", 0}, {"y", 0}}, {0, 0}, {1920, 0}},
        {{{"t", "mm"}, {"x", "left"}}, {0, 0}, {1920, 0}},
        {{{"t", "mm"}, {"x", 0.25}, {"y", 0.5}}, {479.75, 539.5}, {2400, 540}},
    };
    for (const auto& c : cases) {
        injector_->handle(c.message);
        ASSERT_TRUE(injector_->lastPoint);
        EXPECT_EQ(*injector_->lastPoint, c.point);
        EXPECT_TRUE(pointerReaches(c.root)) << c.root.x() << "," << c.root.y();
    }
    EXPECT_GT(injector_->lastPointAt, std::numeric_limits<std::int64_t>::min());

    // Another display's rectangle, as the session sets it for "disp" 1.
    injector_->bounds = QRectF(-1920, 0, 1920, 1080);
    // -1920 + 1919 is global x -1, and the main display's origin of 1920 makes it root x 1919.
    injector_->handle({{"t", "mm"}, {"x", 1}, {"y", 1}});
    EXPECT_TRUE(pointerReaches(QPoint(1919, 1079)));
    // The way back: the root position 1919 is reported as a global point again, so it has to be
    // -1.
    const auto position = injector_->systemPointer();
    ASSERT_TRUE(position);
    EXPECT_EQ(*position, QPointF(-1, 1079));
}

TEST_F(InjectorTest, DragAndDoubleClick)
{
    injector_->handle({{"t", "mm"}, {"x", 0.1}, {"y", 0.1}});
    injector_->handle({{"t", "mb"}, {"b", 0}, {"d", true}, {"x", 0.1}, {"y", 0.1}, {"c", 1}});
    injector_->handle({{"t", "mm"}, {"x", 0.2}, {"y", 0.2}});
    injector_->handle({{"t", "mb"}, {"b", 0}, {"d", false}, {"x", 0.2}, {"y", 0.2}, {"c", 1}});
    // The release was injected last, so the press and the motion have arrived by then. They stay
    // in the record for settled() below.
    const auto releases = waitFor(ButtonRelease, 1);
    ASSERT_EQ(releases.size(), 1u);
    const auto events = settled();
    const auto press = std::find_if(events.begin(), events.end(), [](auto& e) { return e.type == ButtonPress; });
    ASSERT_NE(press, events.end());
    EXPECT_EQ(press->detail, 1u);
    // 0.1 * 1919 = 191.9 and 0.1 * 1079 = 107.9 round to 192 and 108; 0.2 gives 384 and 216 in the
    // same way.
    EXPECT_EQ(press->root, QPoint(1920 + 192, 108));
    // The state mask shows the button held during the motion, which is what makes it a drag for
    // the window. Looking from the press onwards leaves out the first move.
    const bool dragged = std::any_of(press, events.end(), [](const SeenEvent& e) {
        return e.type == MotionNotify && (e.state & Button1Mask) && e.root == QPoint(1920 + 384, 216);
    });
    EXPECT_TRUE(dragged);
    EXPECT_EQ(releases[0].root, QPoint(1920 + 384, 216));
    EXPECT_TRUE(injector_->buttons().empty());

    window_->clear();
    for (int click = 1; click <= 2; ++click) {
        injector_->handle({{"t", "mb"}, {"b", 0}, {"d", true}, {"x", 0.5}, {"y", 0.5}, {"c", click}});
        injector_->handle({{"t", "mb"}, {"b", 0}, {"d", false}, {"x", 0.5}, {"y", 0.5}, {"c", click}});
    }
    const auto presses = waitFor(ButtonPress, 2);
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(presses[0].root, presses[1].root);
    // X event times are in milliseconds. Both presses must also hit the same pixel, since a window
    // may take clicks at different places for single ones.
    EXPECT_LT(presses[1].time - presses[0].time, 250u); // within any double-click interval
}

TEST_F(InjectorTest, FurtherButtonsAndNumbersOutsideTheProtocol)
{
    // Right, middle and the two side buttons.
    for (int b : {1, 2, 3, 4}) {
        injector_->handle({{"t", "mb"}, {"b", b}, {"d", true}, {"x", 0.5}, {"y", 0.5}});
        injector_->handle({{"t", "mb"}, {"b", b}, {"d", false}, {"x", 0.5}, {"y", 0.5}});
    }
    const auto presses = waitFor(ButtonPress, 4);
    ASSERT_EQ(presses.size(), 4u);
    // X counts the buttons left, middle, right as 1, 2, 3 and uses 4 to 7 for the wheel, so the
    // side buttons are 8 and 9. The protocol's 1 is right and its 2 is middle.
    EXPECT_EQ(presses[0].detail, 3u);
    EXPECT_EQ(presses[1].detail, 2u);
    EXPECT_EQ(presses[2].detail, 8u);
    EXPECT_EQ(presses[3].detail, 9u);

    window_->clear();
    const std::int64_t before = injector_->count;
    // 259 would become button 8 if truncated to a byte, 65,536 key A if truncated to 16 bits.
    const QJsonObject outside[] = {
        {{"t", "mb"}, {"b", 259}, {"d", true}},      {{"t", "mb"}, {"b", 1.5}, {"d", true}},
        {{"t", "mb"}, {"b", -1}, {"d", true}},       {{"t", "mb"}, {"b", 4294967296.0}, {"d", true}},
        {{"t", "k"}, {"c", 65536}, {"d", true}},     {{"t", "k"}, {"c", -1}, {"d", true}},
        {{"t", "k"}, {"c", 0.5}, {"d", true}},       {{"t", "k"}, {"c", 0}, {"f", -1}, {"d", true}},
        {{"t", "k"}, {"c", 0}, {"f", 1e30}, {"d", true}}, {{"t", "fl"}, {"c", 65592}, {"d", true}},
        {{"t", "sc"}, {"dy", 3e9}},                  {{"t", "sc"}, {"dx", -3e9}},
    };
    // Other values here would also turn into valid ones if cut short: 4294967296 is 0 in 32 bits,
    // the left button, and 65592 is 56 in 16 bits, the left Shift key. 3e9 is more than a 32-bit
    // int holds.
    for (const auto& message : outside)
        injector_->handle(message);
    // Such a message still counts as input, although it presses nothing.
    EXPECT_EQ(injector_->count, before + std::int64_t(std::size(outside)));
    const auto events = settled();
    // Wheel clicks are button presses in X, so this covers the two scroll messages as well. The
    // marker click is not among the events settled() returns.
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const SeenEvent& e) {
        return e.type == ButtonPress || e.type == KeyPress;
    })) << events.size() << " events";
    EXPECT_TRUE(injector_->buttons().empty());
    EXPECT_TRUE(injector_->keysDown().empty());
}

TEST_F(InjectorTest, ScrollPixelsBecomeWheelClicksKeepingTheRest)
{
    // Scroll messages carry no position, so the pointer is placed first.
    injector_->handle({{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});
    injector_->handle({{"t", "sc"}, {"dx", 0}, {"dy", 25}}); // two clicks up, 5 pixels wait
    injector_->handle({{"t", "sc"}, {"dx", 0}, {"dy", 5}});  // with them, a third
    injector_->handle({{"t", "sc"}, {"dx", -10}, {"dy", -10}});
    const auto presses = waitFor(ButtonPress, 5);
    std::vector<unsigned> buttons;
    for (const auto& e : presses)
        buttons.push_back(e.detail);
    // 25 gives two clicks up (button 4) and leaves 5; 5 more make 10, the third click. The last
    // message gives one click down (5) and one to the right (7), the vertical one first.
    EXPECT_EQ(buttons, (std::vector<unsigned>{4, 4, 4, 5, 7}));
}

// The text typed into the window, from the symbols its key presses gave.
std::u32string typed(const std::vector<SeenEvent>& events)
{
    std::u32string text;
    for (const auto& e : events) {
        if (e.type != KeyPress)
            continue;
        // Symbols from 0x20 to 0xff equal their Latin-1 character, and others carry the code point
        // above 0x01000000: ж, U+0436, is 0x01000436. Any other symbol adds nothing, such as
        // 0xffe1 for the Shift key, so modifiers pressed along the way leave the text alone.
        if (e.keysym >= 0x20 && e.keysym <= 0xff)
            text += char32_t(e.keysym);
        else if ((e.keysym & 0xff000000) == 0x01000000)
            text += char32_t(e.keysym & 0x00ffffff);
    }
    return text;
}

TEST_F(InjectorTest, TextIsTypedExactlyEvenWhenTheLayoutLacksIt)
{
    // The key code sent with all of these is 0, the A key, so the text and not the position has to
    // decide. The second é comes after a different character, to show that it can still be typed
    // then.
    const QString texts[] = {QStringLiteral("a"), QStringLiteral("é"), QStringLiteral("ж"), QStringLiteral("é"),
                             QStringLiteral("Q"), QStringLiteral("€!")};
    for (const auto& s : texts) {
        injector_->handle({{"t", "k"}, {"c", 0}, {"d", true}, {"f", 0}, {"s", s}});
        injector_->handle({{"t", "k"}, {"c", 0}, {"d", false}, {"f", 0}, {"s", s}});
    }
    // Six strings hold seven characters, as the last one has two.
    window_->waitForEvents([&](const auto& events) { return typed(events).size() >= 7; });
    EXPECT_EQ(injector_->count, 12);
    EXPECT_TRUE(injector_->keysDown().empty());
    // Compares the whole text, so a character that is doubled, lost or out of order fails here.
    EXPECT_EQ(typed(settled()), U"aéжéQ€!");
}

TEST_F(InjectorTest, SynthesisedKeyTakesTheUsKeyAndItsShift)
{
    // An XKB key name gives the place on the keyboard: AC01 is the key that types A on a US
    // layout. The messages below carry code 99 instead, so the key must have been found from the
    // text.
    const unsigned a = window_->keycodeNamed("AC01");
    ASSERT_NE(a, 0u);
    // Text goes with it: the window gets a shifted A.
    injector_->handle({{"t", "k"}, {"c", 99}, {"d", true}, {"f", 0}, {"s", "A"}, {"syn", true}});
    injector_->handle({{"t", "k"}, {"c", 99}, {"d", false}, {"f", 0}, {"s", "A"}, {"syn", true}});
    // Two presses: Shift and the A key.
    auto presses = waitFor(KeyPress, 2);
    const auto key = std::find_if(presses.begin(), presses.end(), [a](auto& e) { return e.detail == a; });
    ASSERT_NE(key, presses.end());
    // The state of an X event is the one just before it, so Shift was already down when the key
    // was pressed.
    EXPECT_TRUE(key->state & ShiftMask);
    EXPECT_EQ(key->keysym, static_cast<unsigned long>(XK_A));

    // With Control no text goes: the A key itself, with Shift from the table and Control.
    window_->clear();
    injector_->handle({{"t", "k"}, {"c", 99}, {"d", true}, {"f", 0x40000}, {"s", "A"}, {"syn", true}});
    injector_->handle({{"t", "k"}, {"c", 99}, {"d", false}, {"f", 0x40000}, {"s", "A"}, {"syn", true}});
    // Three presses: Shift, Control and the A key.
    presses = waitFor(KeyPress, 3);
    const auto shortcut = std::find_if(presses.begin(), presses.end(), [a](auto& e) { return e.detail == a; });
    ASSERT_NE(shortcut, presses.end());
    EXPECT_EQ(shortcut->state & (ShiftMask | ControlMask), unsigned(ShiftMask | ControlMask));
    EXPECT_TRUE(injector_->keysDown().empty());
}

TEST_F(InjectorTest, CommandCAndArrowKeysGoByPositionWithoutText)
{
    const unsigned c = window_->keycodeNamed("AB03");
    const unsigned super = window_->keycodeNamed("LWIN");
    const unsigned up = window_->keycodeNamed("UP");
    injector_->handle({{"t", "fl"}, {"c", 0x37}, {"d", true}, {"f", 0x100000}});
    injector_->handle({{"t", "k"}, {"c", 0x08}, {"d", true}, {"f", 0x100000}, {"s", "c"}});
    injector_->handle({{"t", "k"}, {"c", 0x08}, {"d", false}, {"f", 0x100000}, {"s", "c"}});
    injector_->handle({{"t", "fl"}, {"c", 0x37}, {"d", false}, {"f", 0}});
    // The arrow key comes with a private-use character as its text, which must not be typed; the
    // key is found by its code.
    injector_->handle({{"t", "k"}, {"c", 0x7E}, {"d", true}, {"f", 0xA00000}, {"s", QString(QChar(0xF700))}});
    injector_->handle({{"t", "k"}, {"c", 0x7E}, {"d", false}, {"f", 0xA00000}, {"s", QString(QChar(0xF700))}});
    std::vector<SeenEvent> keys;
    for (const auto& e : settled()) {
        if (e.type == KeyPress || e.type == KeyRelease)
            keys.push_back(e);
    }
    std::vector<std::pair<int, unsigned>> seen;
    for (const auto& e : keys)
        seen.emplace_back(e.type, e.detail);
    // The whole sequence is compared, so an extra modifier or a key pressed just to type the text
    // would fail as well.
    const std::vector<std::pair<int, unsigned>> expected = {{KeyPress, super}, {KeyPress, c},  {KeyRelease, c},
                                                            {KeyRelease, super}, {KeyPress, up}, {KeyRelease, up}};
    EXPECT_EQ(seen, expected);
    // The comparison above does not end the test when it fails, so the index below needs its own
    // check.
    ASSERT_GE(keys.size(), 2u);
    EXPECT_TRUE(keys[1].state & Mod4Mask); // C went down with Command (Super) held
}

// A held key stays down until its "k" up, printable or not, and only the viewer's own repeats
// repeat it: the server's auto-repeat is off for it meanwhile.
TEST_F(InjectorTest, HeldKeysStayDownAndOnlyTheViewerRepeatsThem)
{
    const QuickServerRepeat quick(window_->display());
    struct Case {
        const char* what;
        int mac;
        QString text;
        double flags;
        const char* key;
        unsigned long keysym;
    };
    const Case cases[] = {
        {"Up", 0x7E, QString(QChar(0xF700)), 0xA00000, "UP", XK_Up},
        {"space", 0x31, QStringLiteral(" "), 0, "SPCE", XK_space},
        {"a", 0x00, QStringLiteral("a"), 0, "AC01", XK_a},
        {"shifted A", 0x00, QStringLiteral("A"), 0x20000, "AC01", XK_A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned code = window_->keycodeNamed(c.key);
        ASSERT_NE(code, 0u);
        // If the repeat were off beforehand, finding it off during the hold would prove nothing.
        ASSERT_TRUE(serverRepeats(window_->display(), code));
        // Sent twice below: a second down for a key that is already held is the viewer's repeat.
        const QJsonObject down{{"t", "k"}, {"c", c.mac}, {"d", true}, {"f", c.flags}, {"s", c.text}};
        const QJsonObject up{{"t", "k"}, {"c", c.mac}, {"d", false}, {"f", c.flags}, {"s", c.text}};

        injector_->handle(down);
        std::this_thread::sleep_for(200ms); // ten times the server's repeat delay
        std::vector<SeenEvent> presses;
        // With its repeat still on, the server would have added about 18 presses: 20 ms of delay,
        // then one every 10 ms. A Shift needed for the capital has a keycode of its own and is
        // left out.
        EXPECT_EQ(keyEvents(code, &presses), std::vector<int>{KeyPress});
        ASSERT_EQ(presses.size(), 1u);
        EXPECT_EQ(presses[0].keysym, c.keysym);
        EXPECT_FALSE(serverRepeats(window_->display(), code));

        // The viewer's repeat arrives as the server's own would look: a release and a press.
        injector_->handle(down);
        std::this_thread::sleep_for(200ms);
        // One pair for one repeat of the viewer's; more would mean that the server repeats too.
        EXPECT_EQ(keyEvents(code), (std::vector<int>{KeyRelease, KeyPress}));

        injector_->handle(up);
        EXPECT_EQ(keyEvents(code), std::vector<int>{KeyRelease});
        EXPECT_TRUE(serverRepeats(window_->display(), code));
    }
    // Text the layout here gives elsewhere, or not at all, is still typed at once.
    const unsigned a = window_->keycodeNamed("AC01");
    // Code 0 is the A key, which does not give Q here, so the text has to come from another key
    // and arrive before any up message.
    injector_->handle({{"t", "k"}, {"c", 0}, {"d", true}, {"f", 0}, {"s", "Q"}});
    const auto events = settled();
    EXPECT_EQ(typed(events), U"Q");
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [a](const SeenEvent& e) { return e.detail == a; }));
    injector_->handle({{"t", "k"}, {"c", 0}, {"d", false}, {"f", 0}, {"s", "Q"}});
}

// The server's repeat comes back when the key is let go in any way, and only where it was on.
TEST_F(InjectorTest, ServerRepeatIsRestoredAtReleaseAllAndAtExit)
{
    Display* display = window_->display();
    const unsigned up = window_->keycodeNamed("UP");
    const unsigned space = window_->keycodeNamed("SPCE");
    const unsigned s = window_->keycodeNamed("AC02");
    // Stands for a key whose repeat was off before the injector touched it. Letting go of it must
    // not switch the repeat on.
    setServerRepeats(display, s, false);
    const auto hold = [this](int mac, const char* text) {
        injector_->handle({{"t", "k"}, {"c", mac}, {"d", true}, {"f", 0}, {"s", text}});
    };

    hold(0x7E, "");
    hold(0x01, "s");
    // Waiting for the marker click means that the server has handled both presses, so its repeat
    // settings can be read next.
    ASSERT_EQ(keyEvents(up), std::vector<int>{KeyPress});
    EXPECT_FALSE(serverRepeats(display, up));
    injector_->releaseAll();
    EXPECT_EQ(keyEvents(up), std::vector<int>{KeyRelease});
    EXPECT_TRUE(serverRepeats(display, up));
    EXPECT_FALSE(serverRepeats(display, s));

    hold(0x31, " ");
    ASSERT_EQ(keyEvents(space), std::vector<int>{KeyPress});
    EXPECT_FALSE(serverRepeats(display, space));
    injector_.reset();
    // Read without a wait: the repeat has to be back by the time the injector's destructor
    // returns.
    EXPECT_TRUE(serverRepeats(display, space));
    // keyEvents() sends its marker through the injector, so a new one is needed. The release the
    // old one sent is still in the window's record.
    injector_.emplace();
    EXPECT_EQ(keyEvents(space), std::vector<int>{KeyRelease});
    // The setting is the server's and would stay off for later tests.
    setServerRepeats(display, s, true);
}

TEST_F(InjectorTest, ModifiersReachMouseEventsAndReleaseAllLetsGoOfEverything)
{
    injector_->handle({{"t", "fl"}, {"c", 56}, {"d", true}, {"f", 0x20000}});
    EXPECT_EQ(injector_->flags(), 0x20000u);
    injector_->handle({{"t", "mb"}, {"b", 0}, {"d", true}, {"x", 0.5}, {"y", 0.5}});
    // 0xA0000 is Shift's 0x20000 together with 0x80000 for Option, so both keys are held from here
    // on.
    injector_->handle({{"t", "fl"}, {"c", 58}, {"d", true}, {"f", 0xA0000}});
    const auto presses = waitFor(ButtonPress, 1);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_TRUE(presses[0].state & ShiftMask);

    // The press of Option may still arrive after this, so the checks below look for releases.
    window_->clear();
    injector_->releaseAll();
    const unsigned shift = window_->keycodeNamed("LFSH");
    const unsigned option = window_->keycodeNamed("LALT");
    const auto events = settled();
    // The type has to match as well as the detail, since the detail is a button number for clicks
    // and a keycode for keys.
    auto released = [&events](int type, unsigned detail) {
        return std::any_of(events.begin(), events.end(),
                           [&](const SeenEvent& e) { return e.type == type && e.detail == detail; });
    };
    EXPECT_TRUE(released(ButtonRelease, 1));
    EXPECT_TRUE(released(KeyRelease, shift));
    EXPECT_TRUE(released(KeyRelease, option));
    EXPECT_TRUE(injector_->buttons().empty());
    EXPECT_TRUE(injector_->keysDown().empty());
    EXPECT_EQ(injector_->flags(), 0u);

    window_->clear();
    // A new click shows the server's side: its state mask must be free of the modifiers that the
    // injector has already forgotten.
    injector_->handle({{"t", "mb"}, {"b", 0}, {"d", true}, {"x", 0.5}, {"y", 0.5}});
    injector_->handle({{"t", "mb"}, {"b", 0}, {"d", false}, {"x", 0.5}, {"y", 0.5}});
    const auto after = waitFor(ButtonPress, 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].state & (ShiftMask | Mod1Mask), 0u);
}

TEST_F(InjectorTest, ModifierChangeForAnOrdinaryKeyPressesNothing)
{
    // "c" missing counts as 0, the A key; Return is no modifier either.
    injector_->handle({{"t", "fl"}, {"d", true}, {"f", 0x20000}});
    injector_->handle({{"t", "fl"}, {"c", 0x24}, {"d", true}, {"f", 0}});
    // Both count as input messages although no key goes down.
    EXPECT_EQ(injector_->count, 2);
    const auto events = settled();
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const SeenEvent& e) { return e.type == KeyPress; }))
        << events.size() << " events";
    injector_->releaseAll();
}

TEST_F(InjectorTest, CapsLockFollowsTheViewersState)
{
    // The messages give the state wanted, so the test has to start from a known one.
    ASSERT_FALSE(window_->capsLocked());
    injector_->handle({{"t", "fl"}, {"c", 57}, {"d", true}, {"f", 0x10000}});
    EXPECT_TRUE(test::waitFor([&] { return window_->capsLocked(); }));
    // Caps Lock is a toggle in X: pressing the key for each message would switch it off again
    // here.
    injector_->handle({{"t", "fl"}, {"c", 57}, {"d", true}, {"f", 0x10000}}); // told again: stays on
    EXPECT_TRUE(window_->capsLocked());
    injector_->handle({{"t", "fl"}, {"c", 57}, {"d", false}, {"f", 0}});
    EXPECT_TRUE(test::waitFor([&] { return !window_->capsLocked(); }));
}

TEST_F(InjectorTest, CountsInputMessagesOnly)
{
    for (int i = 0; i < 10; ++i)
        injector_->handle({{"t", "mm"}, {"x", i / 10.0}, {"y", 0.5}});
    // An unknown type and a message without any are not counted, unlike the known types with
    // numbers out of range above.
    injector_->handle({{"t", "zz"}});
    injector_->handle({{"x", 0.5}});
    EXPECT_EQ(injector_->count, 10);
}

} // namespace
} // namespace kestrow
