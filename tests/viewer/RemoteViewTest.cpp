// The remote view on the offscreen platform: painting, positions normalised to the picture,
// coalesced movement, buttons, wheel, keys by position with the layout hint, modifiers.
#include "ChangingPicture.h"
#include "TempHome.h"
#include "Waiting.h"
#include "core/Clock.h"
#include "viewer/ImageConverter.h"
#include "viewer/RemoteView.h"

#include <QApplication>
#include <QJsonArray>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <random>

namespace kestrow::test {
namespace {

using namespace std::chrono_literals;

// Evdev key codes of the X server's standard key map.
constexpr quint32 keyA = 38, keyQ = 24, keyLeftShift = 50, keyLeftAlt = 64, keySuper = 133;

// A flat picture of one colour, as a decoder hands it out.
VideoFrame flat(int width, int height, std::uint8_t y, std::uint8_t u, std::uint8_t v)
{
    VideoFrame frame = VideoFrame::allocate(PixelFormat::I420, width, height);
    // Filling stride times height covers any padding at the row ends as well. The chroma planes
    // have half the rows, rounded up so that an odd height keeps its last row.
    std::fill_n(frame.mutablePlane(0), frame.strides[0] * height, y);
    std::fill_n(frame.mutablePlane(1), frame.strides[1] * ((height + 1) / 2), u);
    std::fill_n(frame.mutablePlane(2), frame.strides[2] * ((height + 1) / 2), v);
    return frame;
}

// Drives one view with events made by hand and records what it would send. The view is 1280 × 800
// and the clock moves only when a test advances it, so positions and ticks can be checked exactly.
class RemoteViewTest : public testing::Test {
protected:
    void SetUp() override
    {
        view = std::make_unique<RemoteView>(QSize(1280, 800));
        view->send = [this](const QJsonObject& m) { sent.append(m); };
        view->onFirstFrame = [this](QSizeF size) { sizes.append(size); };
        view->show();
    }

    // Pushing a frame does not show it at once. The wait runs until the view reports the new size,
    // so the mouse positions that follow are measured against this picture.
    void picture(int width, int height)
    {
        view->renderer()->pushFrame(flat(width, height, 128, 128, 128));
        ASSERT_TRUE(waitFor([&] { return view->videoSize() == QSizeF(width, height); }));
    }
    // As in real Qt events, a release no longer lists its button as held, and a move names no
    // button of its own but lists the one held. A move made here is therefore a drag with the left
    // button unless told otherwise. sendEvent() delivers at once, so the messages can be checked
    // right after.
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton)
    {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, at, view->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button, held,
                          Qt::NoModifier);
        QApplication::sendEvent(view.get(), &event);
    }
    // The Qt key is always unknown, so the view has to work from the native key code, the key
    // symbol and the text.
    void key(QEvent::Type type, quint32 code, quint32 sym = 0, const QString& text = {},
             Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent event(type, Qt::Key_unknown, modifiers, code, sym, 0, text);
        QApplication::sendEvent(view.get(), &event);
    }
    // Without a display the key tests are skipped, but where the services are expected its absence
    // is a failure, so that a broken setup cannot pass as a skip.
    bool haveKeyMap()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            if (servicesExpected())
                ADD_FAILURE() << "no X display for the key map";
            return false;
        }
        return true;
    }
    QStringList types() const
    {
        QStringList list;
        for (const QJsonObject& m : sent)
            list << m.value("t").toString();
        return list;
    }

    // Declared before the view, so the manual clock is in place when the view is built and is
    // still there when it is destroyed.
    ScopedManualClock time;
    std::unique_ptr<RemoteView> view;
    QList<QJsonObject> sent;
    QList<QSizeF> sizes;
};

TEST_F(RemoteViewTest, PaintsThePictureFittedOnBlack)
{
    view->renderer()->pushFrame(flat(640, 640, 235, 128, 128)); // white, square
    ASSERT_TRUE(waitFor([&] { return !view->videoSize().isEmpty(); }));
    // The height limits: 800 / 640 = 1.25 makes the picture 800 wide, which leaves (1280 - 800) /
    // 2 = 240 on each side. The points at x 100 and x 1200 below lie in these bars.
    EXPECT_EQ(view->pictureRect(), QRectF(240, 0, 800, 800));
    const QImage shot = view->grab().toImage();
    EXPECT_GT(qGray(shot.pixel(640, 400)), 230);
    EXPECT_EQ(qGray(shot.pixel(100, 400)), 0);
    EXPECT_EQ(qGray(shot.pixel(1200, 400)), 0);
    EXPECT_EQ(sizes, (QList<QSizeF>{QSizeF(640, 640)}));

    // A new size mid-session is reported again; the same size is not.
    picture(1920, 1080);
    picture(1920, 1080);
    EXPECT_EQ(sizes, (QList<QSizeF>{QSizeF(640, 640), QSizeF(1920, 1080)}));
}

TEST_F(RemoteViewTest, WhereAnEarlierPictureWasAndTheNewOneIsNotTurnsBlack)
{
    view->renderer()->pushFrame(flat(640, 640, 235, 128, 128)); // white, filling the height
    ASSERT_TRUE(waitFor([&] { return view->videoSize() == QSizeF(640, 640); }));
    view->renderer()->pushFrame(flat(1600, 200, 81, 90, 240)); // red, a thin band across the middle
    ASSERT_TRUE(waitFor([&] { return view->videoSize() == QSizeF(1600, 200); }));
    // The width limits here: 1280 / 1600 = 0.8 makes the band 160 high, starting at (800 - 160) /
    // 2 = 320. Row 319 is the last black one above it and row 479 the last of the picture.
    EXPECT_EQ(view->pictureRect(), QRectF(0, 320, 1280, 160));
    // What the window shows, not a fresh rendering of the view: pixels left over would be there.
    const QImage shot = view->screen()->grabWindow(view->winId()).toImage();
    ASSERT_EQ(shot.size(), QSize(1280, 800));
    EXPECT_EQ(shot.pixel(640, 100), qRgb(0, 0, 0)); // above the band, where white was
    EXPECT_EQ(shot.pixel(640, 700), qRgb(0, 0, 0));
    EXPECT_EQ(shot.pixel(640, 319), qRgb(0, 0, 0));
    EXPECT_GT(qRed(shot.pixel(640, 400)), 200);
    EXPECT_LT(qGreen(shot.pixel(640, 400)), 60);
    EXPECT_GT(qRed(shot.pixel(0, 320)), 200); // the band's corners are the picture's
    EXPECT_GT(qRed(shot.pixel(1279, 479)), 200);
}

TEST_F(RemoteViewTest, AfterPicturesThatChangeInPartsTheWindowShowsTheLatestOne)
{
    // Only the changed rows are painted again, also when the main thread was late for some
    // pictures; the window must still show exactly what painting the latest picture whole shows.
    struct Case {
        const char* name;
        PixelFormat format;
        QSize picture; // in a view of 1280 × 800
    };
    // The cases differ in how picture pixels fall on view pixels. 1001 wide leaves a bar of 139.5,
    // so each column straddles two; 640 × 400 is drawn at 2 and 1600 × 1000 at 0.8. A changed area
    // has to be widened or rounded differently in each.
    const Case cases[] = {
        {"the view's size", PixelFormat::I420, {1280, 800}},
        {"narrower, off the pixel grid", PixelFormat::I420, {1001, 800}},
        {"smaller, drawn enlarged", PixelFormat::I420, {640, 400}},
        {"larger, drawn reduced", PixelFormat::NV12, {1600, 1000}},
        {"larger, fitted when converted", PixelFormat::I420, {1600, 1000}},
    };
    int painted = 0;
    QImage lastPainted;
    view->onPainted = [&](const QImage& image) {
        ++painted;
        lastPainted = image;
    };
    // A fixed seed, so a failing step comes back on the next run.
    std::mt19937 random(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangingPicture picture(c.format, c.picture.width(), c.picture.height(), 3);
        for (int step = 0; step < 12; ++step) {
            SCOPED_TRACE(step);
            const int before = painted;
            // Up to three pictures before the main thread looks: only the last is painted.
            const int pushed = step == 0 ? 1 : 1 + int(random() % 3);
            VideoFrame latest;
            for (int i = 0; i < pushed; ++i) {
                if (step > 0)
                    picture.change();
                // Each picture changes only parts of the one before. When some are skipped, the
                // paint must cover the changes of all of them, not just those of the last.
                latest = picture.frame();
                view->renderer()->pushFrame(latest);
            }
            ASSERT_TRUE(waitFor([&] { return painted > before; }));
            // Who is told of the paint gets the whole latest picture, not only what changed.
            ASSERT_EQ(lastPainted, ImageConverter().convert(latest, QSize(1280, 800)).image);
            // The window's own pixels against a full repaint: a row that changed but was not
            // painted differs between the two. Both are brought to one format so that only the
            // colours count.
            const QImage shown = view->screen()->grabWindow(view->winId()).toImage().convertToFormat(QImage::Format_RGB32);
            const QImage whole = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
            ASSERT_EQ(shown.size(), QSize(1280, 800));
            ASSERT_EQ(shown, whole);
        }
    }
    // A new window size paints everything again in the new place.
    view->resize(1000, 700);
    ASSERT_TRUE(waitFor([&] { return view->screen()->grabWindow(view->winId()).size() == QSize(1000, 700); }));
    // The resize can be visible before the repaint it causes, so pending events are run before
    // comparing.
    QApplication::processEvents();
    EXPECT_EQ(view->screen()->grabWindow(view->winId()).toImage().convertToFormat(QImage::Format_RGB32),
              view->grab().toImage().convertToFormat(QImage::Format_RGB32));
}

TEST_F(RemoteViewTest, PositionsAreFractionsOfThePictureClampedInTheBars)
{
    // Before the first picture: the whole view.
    EXPECT_EQ(view->norm(QPointF(640, 200)), QPointF(0.5, 0.25));
    picture(800, 800); // pillar-boxed: x 240 to 1040
    // x 100 is left of the picture's edge at 240 and is clamped to 0; y is 200 / 800 = 0.25. The
    // press first sends a move to that place, then the button.
    mouse(QEvent::MouseButtonPress, QPointF(100, 200));
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0], (QJsonObject{{"t", "mm"}, {"x", 0.0}, {"y", 0.25}}));
    EXPECT_EQ(sent[1], (QJsonObject{{"t", "mb"}, {"b", 0}, {"d", true}, {"x", 0.0}, {"y", 0.25}, {"c", 1}}));
    // x 1100 is past the right edge at 1040 and y 900 below the view, so both end at 1.
    EXPECT_EQ(view->norm(QPointF(1100, 900)), QPointF(1.0, 1.0));
}

TEST_F(RemoteViewTest, DragIsCoalescedToOneMoveATick)
{
    mouse(QEvent::MouseButtonPress, QPointF(128, 80));
    // 27 moves, the last at x 390. None is sent on arrival; the tick sends just the latest, and
    // with no picture yet it is a fraction of the view's 1280.
    for (int x = 130; x < 400; x += 10)
        mouse(QEvent::MouseMove, QPointF(x, 80));
    EXPECT_EQ(types(), (QStringList{"mm", "mb"}));
    time.clock.advance(RemoteView::moveInterval);
    ASSERT_EQ(types(), (QStringList{"mm", "mb", "mm"}));
    EXPECT_DOUBLE_EQ(sent[2].value("x").toDouble(), 390.0 / 1280);
    time.clock.advance(RemoteView::moveInterval); // nothing new
    mouse(QEvent::MouseMove, QPointF(640, 80));
    // The release sends its own move to (640, 400) before the button, which replaces the one
    // pending at y 80. Were that one kept, the next tick would pull the pointer back after the
    // release.
    mouse(QEvent::MouseButtonRelease, QPointF(640, 400));
    time.clock.advance(RemoteView::moveInterval); // the release took the pending move
    EXPECT_EQ(types(), (QStringList{"mm", "mb", "mm", "mm", "mb"}));
    EXPECT_EQ(sent[4].value("d"), QJsonValue(false));
    EXPECT_EQ(sent[4].value("y").toDouble(), 0.5);
}

TEST_F(RemoteViewTest, ClickCountsAndButtonNumbers)
{
    mouse(QEvent::MouseButtonPress, QPointF(10, 10));
    mouse(QEvent::MouseButtonRelease, QPointF(10, 10));
    // Qt reports the second press of a pair as a double click. It is one pixel off the first and
    // still counts as 2, and each release repeats the count of its press.
    mouse(QEvent::MouseButtonDblClick, QPointF(11, 10));
    mouse(QEvent::MouseButtonRelease, QPointF(11, 10));
    // A second without a press ends the series, so the next press counts from 1 again.
    time.clock.advance(1s);
    mouse(QEvent::MouseButtonPress, QPointF(11, 10), Qt::RightButton);
    mouse(QEvent::MouseButtonPress, QPointF(11, 10), Qt::MiddleButton);
    mouse(QEvent::MouseButtonPress, QPointF(11, 10), Qt::ForwardButton);
    QList<std::pair<int, int>> clicks; // button, count
    for (const QJsonObject& m : sent)
        if (m.value("t") == QJsonValue("mb"))
            clicks.append({m.value("b").toInt(), m.value("c").toInt()});
    // Left is 0, right 1, middle 2 and forward 4. Another button starts its own count at 1 even
    // when pressed in the same place with no time between.
    EXPECT_EQ(clicks, (QList<std::pair<int, int>>{{0, 1}, {0, 1}, {0, 2}, {0, 2}, {1, 1}, {2, 1}, {4, 1}}));
}

TEST_F(RemoteViewTest, WheelNotchesScaleByTenAndPreciseDeltasPassAsTheyAre)
{
    auto wheel = [&](QPoint pixels, QPoint angle) {
        QWheelEvent event(QPointF(5, 5), QPointF(5, 5), pixels, angle, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.get(), &event);
    };
    wheel(QPoint(), QPoint());
    EXPECT_TRUE(sent.isEmpty());
    // One notch is an angle of 120 and becomes 10.
    wheel(QPoint(), QPoint(0, 120));
    // When pixel deltas are present they are sent unchanged and the angle is ignored; otherwise
    // this would give 1 and -2.5.
    wheel(QPoint(3, -7), QPoint(12, -30));
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0], (QJsonObject{{"t", "sc"}, {"dx", 0.0}, {"dy", 10.0}}));
    EXPECT_EQ(sent[1], (QJsonObject{{"t", "sc"}, {"dx", 3.0}, {"dy", -7.0}}));
}

// A pending move sent after "mout" would tell the host that the pointer is back over the picture,
// so leaving has to cancel it.
TEST_F(RemoteViewTest, LeavingSendsMoutAndDropsThePendingMove)
{
    mouse(QEvent::MouseMove, QPointF(20, 20));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view.get(), &leave);
    time.clock.advance(RemoteView::moveInterval);
    EXPECT_EQ(types(), (QStringList{"mout"}));
    EXPECT_FALSE(view->inside());
}

TEST_F(RemoteViewTest, ShortcutsGoToTheHostWithTheirModifier)
{
    if (!haveKeyMap())
        GTEST_SKIP() << "no X display for the key map";
    QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_Q, Qt::MetaModifier, keyQ, 'q', 0, "q");
    // A new event starts out accepted, so it is cleared first; only the view can then have set it
    // again.
    override.ignore();
    QApplication::sendEvent(view.get(), &override);
    EXPECT_TRUE(override.isAccepted()); // the window's own shortcuts do not see it

    key(QEvent::KeyPress, keySuper);
    key(QEvent::KeyPress, keyQ, 'q', "q", Qt::MetaModifier);
    key(QEvent::KeyRelease, keyQ, 'q', "q", Qt::MetaModifier);
    ASSERT_EQ(sent.size(), 3);
    // The modifier goes out as a message of its own, and its flag is repeated with the key that
    // follows, so both messages agree on what is held.
    EXPECT_EQ(sent[0], (QJsonObject{{"t", "fl"}, {"c", 55}, {"d", true}, {"f", double(0x100000)}}));
    EXPECT_EQ(sent[1], (QJsonObject{{"t", "k"}, {"c", 12}, {"d", true}, {"f", double(0x100000)}, {"s", "q"}}));
    EXPECT_EQ(sent[2].value("d"), QJsonValue(false));
}

// The host sees no key release once the focus is elsewhere, so the view makes one up for each
// modifier it still counts as held. The flags return to 0, and a second call finds nothing left to
// release.
TEST_F(RemoteViewTest, ModifiersStillHeldAreReleasedWhenFocusGoes)
{
    if (!haveKeyMap())
        GTEST_SKIP() << "no X display for the key map";
    key(QEvent::KeyPress, keyLeftShift);
    EXPECT_EQ(sent.last(), (QJsonObject{{"t", "fl"}, {"c", 56}, {"d", true}, {"f", double(0x20000)}}));
    view->releaseModifiers();
    EXPECT_EQ(sent.last(), (QJsonObject{{"t", "fl"}, {"c", 56}, {"d", false}, {"f", 0.0}}));
    view->releaseModifiers();
    EXPECT_EQ(sent.size(), 2);
}

// The key is sent by its position, here 0, so the host would type what its own layout has there.
// When the symbol is not the one that belongs to the position, "syn" tells it to go by the text
// instead.
TEST_F(RemoteViewTest, TheKeyInTheAPositionCarriesTheLayout)
{
    if (!haveKeyMap())
        GTEST_SKIP() << "no X display for the key map";
    // AZERTY puts q there: the host is told to type q.
    key(QEvent::KeyPress, keyA, 'q', "q");
    EXPECT_EQ(sent.last(), (QJsonObject{{"t", "k"}, {"c", 0}, {"d", true}, {"f", 0.0}, {"s", "q"}, {"syn", true}}));
    // QWERTY: no hint.
    key(QEvent::KeyPress, keyA, 'a', "a");
    EXPECT_FALSE(sent.last().contains("syn"));
    // Option composes: no hint either.
    key(QEvent::KeyPress, keyLeftAlt);
    // The symbol is q, as in the first case, but with Alt held the difference comes from
    // composing. The composed text still goes along in "s".
    key(QEvent::KeyPress, keyA, 'q', QStringLiteral("æ"), Qt::AltModifier);
    EXPECT_FALSE(sent.last().contains("syn"));
    EXPECT_EQ(sent.last().value("s").toString(), QStringLiteral("æ"));
    EXPECT_EQ(sent.last().value("f").toDouble(), double(0x80000));
}

} // namespace
} // namespace kestrow::test
