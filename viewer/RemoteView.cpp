/*
 * Shows a remote display's pictures and sends the user's input back as JSON messages. Sink
 * converts each frame on the thread that delivers it and leaves the result in Slot; a task posted
 * to the main thread then runs takePicture(), which repaints what changed. Input handlers scale
 * positions with norm() and hand messages to deliver(). Mouse moves wait in pendingMove_ for the
 * timer, while buttons, wheel and keys go out at once.
 */
#include "RemoteView.h"

#include "ImageConverter.h"
#include "core/MainThread.h"
#include "platform/MacKeyCodes.h"
#include "platform/X11KeyPositions.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QWheelEvent>

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace kestrow {

// The one picture waiting for the main thread. `view` is touched on the main thread only.
struct RemoteView::Slot {
    // Guards the picture, its source size, the changes and `posted`. The target sizes are atomic
    // so that the sink can read them without this lock.
    std::mutex mutex;
    QImage latest;
    QSize latestSource;
    // Rows that changed since the picture the main thread took last (pictures it was too late
    // for included); everything when `whole`.
    std::vector<RowBand> changed;
    // Starts true because there is no earlier picture for bands to build on.
    bool whole = true;
    // True while a takePicture() call is on its way, so that at most one is queued.
    bool posted = false;
    // The view's size in device pixels, written by resizeEvent() and 0 until then.
    std::atomic<int> targetWidth{0};
    std::atomic<int> targetHeight{0};
    RemoteView* view = nullptr;
};

namespace {

int buttonNumber(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton: return 0;
    case Qt::RightButton: return 1;
    default: break;
    }
    // Qt's button flags are 1 << (number): middle 2, back 3, forward 4, …
    int number = 0;
    // Back is 8: 8, 4, 2, 1 takes three shifts and gives 3.
    for (auto bits = unsigned(button); bits > 1; bits >>= 1)
        ++number;
    // No button at all gives 0 shifts; the floor of 2 keeps that from passing for the left button.
    return std::max(number, 2);
}

// Applied to x and y separately, so the area is a square around the last press.
constexpr std::int64_t clickRadius = 4;

} // namespace

// Shares ownership of the slot, not of the view, so a track can go on pushing frames after the
// view is gone.
class RemoteView::Sink final : public VideoFrameSink {
public:
    explicit Sink(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

    void pushFrame(const VideoFrame& frame) override
    {
        if (!frame.isValid())
            return;
        // Converted before the lock is taken, so the main thread never waits for a conversion.
        ImageConverter::Result converted =
            converter_.convert(frame, QSize(slot_->targetWidth.load(), slot_->targetHeight.load()));
        std::lock_guard lock(slot_->mutex);
        // Without an image the changed rows of this frame are lost, so the next picture has to be
        // painted in full.
        if (converted.whole || converted.image.isNull())
            slot_->whole = true;
        else
            uniteBands(slot_->changed, converted.changed);
        if (converted.image.isNull())
            return;
        // Replaces a picture not taken yet. Its changed rows stay in the slot and are joined with
        // the new ones, or they would remain stale on screen.
        slot_->latest = std::move(converted.image);
        slot_->latestSource = QSize(frame.width, frame.height);
        // The call already posted will pick up this newer picture.
        if (std::exchange(slot_->posted, true))
            return;
        // A weak pointer keeps the queued call from prolonging the slot's life. The view is
        // checked on the main thread, where the destructor clears it.
        std::weak_ptr<Slot> weak = slot_;
        postToMain(weak, [weak] {
            if (auto slot = weak.lock(); slot && slot->view)
                slot->view->takePicture();
        });
    }

private:
    std::shared_ptr<Slot> slot_;
    ImageConverter converter_; // the decoder's thread only
};

RemoteView::RemoteView(QSize size, QWidget* parent)
    : QWidget(parent)
    , slot_(std::make_shared<Slot>())
    , sink_(std::make_shared<Sink>(slot_))
{
    slot_->view = this;
    resize(size);
    // Qt no longer clears the background first, so paintEvent() must cover every pixel it is asked
    // for.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    // Without this Qt reports moves only while a button is down.
    setMouseTracking(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    moveTimer_.startRepeating(moveInterval, [this] { moveTick(); });
}

// Must run on the main thread: a posted call then sees either a live view or null, never one half
// destroyed.
RemoteView::~RemoteView() { slot_->view = nullptr; }

std::shared_ptr<VideoFrameSink> RemoteView::renderer() const { return sink_; }

// Left and right keys share a flag. key() also uses an empty result to tell ordinary keys from
// modifiers.
std::optional<std::uint64_t> RemoteView::modifierFlagForKey(std::uint16_t macCode)
{
    switch (macCode) {
    case mackey::shift:
    case mackey::rightShift: return macflag::shift;
    case mackey::control:
    case mackey::rightControl: return macflag::control;
    case mackey::option:
    case mackey::rightOption: return macflag::option;
    case mackey::command:
    case mackey::rightCommand: return macflag::command;
    case mackey::capsLock: return macflag::capsLock;
    case mackey::function: return macflag::function;
    default: return std::nullopt;
    }
}

void RemoteView::takePicture()
{
    QSize source;
    std::vector<RowBand> changed;
    bool whole = false;
    // Read before picture_ is replaced, for the comparison further down.
    const QSize paintedSize = picture_.size();
    {
        std::lock_guard lock(slot_->mutex);
        // Cleared under the same lock that takes the picture, and before the early return. If it
        // stayed true, no later frame would post a call and the view would freeze.
        slot_->posted = false;
        if (slot_->latest.isNull())
            return;
        picture_ = std::move(slot_->latest);
        source = slot_->latestSource;
        changed = std::exchange(slot_->changed, {});
        whole = std::exchange(slot_->whole, false);
    }
    // The new size first: the first picture of a new shape is painted in its own place.
    const bool resized = QSizeF(source) != videoSize_;
    videoSize_ = QSizeF(source);
    // Bands count rows of the new picture, so they only fit what is on screen when both sizes are
    // unchanged. The picture size can change with the source size unchanged, since the converter
    // is given the view's size. repaint() paints at once, and paintEvent() reports to onPainted.
    if (whole || resized || picture_.size() != paintedSize)
        repaint();
    else if (!changed.empty())
        repaint(widgetRegion(changed));
    else if (onPainted && isVisible())
        onPainted(picture_); // the same as what is shown
    if (resized && onFirstFrame)
        onFirstFrame(videoSize_);
}

QRegion RemoteView::widgetRegion(const std::vector<RowBand>& rows) const
{
    const QRectF target = pictureRect();
    const double scale = target.height() / picture_.height();
    // A picture drawn scaled or off the pixel grid touches the widget rows next to a band too.
    const bool exact = target.size().toSize() == picture_.size() && target.topLeft() == QPointF(target.topLeft().toPoint());
    const int pad = exact ? 0 : 1;
    const int left = int(std::floor(target.left())), right = int(std::ceil(target.right()));
    QRegion region;
    for (const RowBand& band : rows) {
        // With 1080 rows shown 540 high from the top, the scale is 0.5: a band from 100 to 111
        // gives 50 and 55.5, and after rounding outwards and padding, 49 and 57.
        const int top = int(std::floor(target.top() + band.top * scale)) - pad;
        const int bottom = int(std::ceil(target.top() + band.bottom * scale)) + pad;
        region += QRect(left, top, right - left, bottom - top);
    }
    return region & rect();
}

QRectF RemoteView::pictureRect() const
{
    const QRectF bounds = rect();
    if (videoSize_.width() <= 0 || videoSize_.height() <= 0)
        return bounds;
    // A 1920 × 1080 picture in an 800 × 600 view becomes 800 × 450, with 75 of black above and
    // below.
    const QSizeF fitted = videoSize_.scaled(bounds.size(), Qt::KeepAspectRatio);
    QRectF r(QPointF(), fitted);
    r.moveCenter(bounds.center());
    return r;
}

QPointF RemoteView::norm(QPointF p) const
{
    const QRectF r = pictureRect();
    // Sides under 1 count as 1, which avoids dividing by zero in a collapsed view.
    const double w = r.width() <= 1 ? 1 : r.width();
    const double h = r.height() <= 1 ? 1 : r.height();
    // Points on the black bars land on the nearest picture edge.
    return QPointF(std::clamp((p.x() - r.left()) / w, 0.0, 1.0), std::clamp((p.y() - r.top()) / h, 0.0, 1.0));
}

void RemoteView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRegion region = event->region();
    if (picture_.isNull()) {
        for (const QRect& r : region)
            painter.fillRect(r, Qt::black);
        return;
    }
    const QRectF target = pictureRect();
    // Black only around the picture: filling under it too would write every pixel twice.
    QRegion bars(rect());
    // Rounded outwards, then shrunk by one on each side, so that edge pixels the picture may cover
    // only in part are black first.
    bars -= target.toAlignedRect().adjusted(1, 1, -1, -1);
    for (const QRect& bar : bars & region)
        painter.fillRect(bar, Qt::black);
    // Copies pixels over what is there instead of blending them.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    if (target.size().toSize() == picture_.size()) {
        // Only the parts asked for, each a plain copy.
        for (const QRect& r : region) {
            // The widget part moved into picture coordinates. Rounding outwards can step past the
            // edge, so it is cut to the picture.
            const QRect from = QRectF(r).translated(-target.topLeft()).toAlignedRect() & picture_.rect();
            if (!from.isEmpty())
                painter.drawImage(target.topLeft() + QPointF(from.topLeft()), picture_, from);
        }
    } else {
        painter.drawImage(target, picture_); // clipped to the region by the painter
    }
    if (onPainted)
        onPainted(picture_);
}

void RemoteView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A view 800 wide at a ratio of 2 asks the converter for 1600 pixels, from the next frame on.
    const qreal ratio = devicePixelRatioF();
    slot_->targetWidth = int(width() * ratio);
    slot_->targetHeight = int(height() * ratio);
}

void RemoteView::deliver(const QJsonObject& message)
{
    if (send)
        send(message);
}

void RemoteView::moveTick()
{
    if (!pendingMove_)
        return;
    // Emptied as it is read, so a position is sent once. Moves between two ticks overwrite each
    // other and only the last goes out.
    const QPointF p = *std::exchange(pendingMove_, std::nullopt);
    deliver(QJsonObject{{"t", "mm"}, {"x", p.x()}, {"y", p.y()}});
}

void RemoteView::updateCursor(QPointF position)
{
    if (remoteCursor_ && pictureRect().contains(position))
        setCursor(*remoteCursor_);
    else
        unsetCursor();
}

void RemoteView::setRemoteCursor(const QCursor& cursor)
{
    remoteCursor_ = cursor;
    // The mouse may be resting, and then no move event would come to show the new shape.
    if (inside_)
        updateCursor(mapFromGlobal(QCursor::pos()));
}

void RemoteView::mouseMoveEvent(QMouseEvent* event)
{
    inside_ = true;
    pendingMove_ = norm(event->position());
    updateCursor(event->position());
}

void RemoteView::button(QMouseEvent* event, bool down)
{
    // A held move is older than this event; sent by the next tick, it would pull the host's
    // pointer back.
    pendingMove_.reset();
    const QPointF p = norm(event->position());
    const int b = buttonNumber(event->button());
    int count = 1;
    if (down) {
        const std::int64_t now = Clock::current().monotonicMs();
        const QPointF moved = event->position() - lastClick_.at;
        // Each press is compared with the one before it, not with the first of the series, so a
        // third quick press counts 3.
        const bool again = lastClick_.button == b && now - lastClick_.atMs <= QApplication::doubleClickInterval()
                           && std::abs(moved.x()) <= clickRadius && std::abs(moved.y()) <= clickRadius;
        lastClick_ = {b, now, event->position(), again ? lastClick_.count + 1 : 1};
        count = lastClick_.count;
        // Kept by button so that the release carries the count of its own press, even if another
        // button was pressed in between. A release without a known press counts 1.
        pressCounts_[b] = count;
        if (b == 0)
            setFocus(Qt::MouseFocusReason);
    } else if (auto found = pressCounts_.find(b); found != pressCounts_.end()) {
        count = found->second;
        pressCounts_.erase(found);
    }
    // Puts the host's pointer in place before the button changes.
    deliver(QJsonObject{{"t", "mm"}, {"x", p.x()}, {"y", p.y()}});
    deliver(QJsonObject{{"t", "mb"}, {"b", b}, {"d", down}, {"x", p.x()}, {"y", p.y()}, {"c", count}});
}

void RemoteView::mousePressEvent(QMouseEvent* event) { button(event, true); }
// Qt reports the second press of a double click on its own; it is counted like any other press.
void RemoteView::mouseDoubleClickEvent(QMouseEvent* event) { button(event, true); }
void RemoteView::mouseReleaseEvent(QMouseEvent* event) { button(event, false); }

void RemoteView::wheelEvent(QWheelEvent* event)
{
    // Smooth devices report pixels; a wheel reports eighths of a degree, 120 to a notch (a line).
    QPointF delta;
    // Pixels are preferred when both are given. One wheel notch of 120 becomes 10.
    if (!event->pixelDelta().isNull())
        delta = QPointF(event->pixelDelta());
    else
        delta = QPointF(event->angleDelta()) / 120.0 * 10.0;
    if (delta.x() == 0 && delta.y() == 0)
        return;
    deliver(QJsonObject{{"t", "sc"}, {"dx", delta.x()}, {"dy", delta.y()}});
}

bool RemoteView::event(QEvent* event)
{
    // Shortcuts of the viewer's own windows and menus do not fire: the keys belong to the host.
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override makes Qt deliver the key as an ordinary key press.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

std::uint64_t RemoteView::flags(const QKeyEvent* event) const
{
    std::uint64_t f = 0;
    // Built from the keys tracked here, not from Qt's modifiers. With both Shift keys held,
    // releasing one leaves the flag set.
    for (std::uint16_t code : heldModifiers_)
        f |= modifierFlagForKey(code).value_or(0);
    if (event && event->modifiers().testFlag(Qt::KeypadModifier))
        f |= macflag::numericPad;
    return f & modifierMask;
}

void RemoteView::modifierKey(std::uint16_t code, bool pressed)
{
    bool down = pressed;
    if (code == mackey::capsLock) {
        // A lock: each press toggles it; its release says nothing new.
        if (!pressed)
            return;
        // Membership in the set is the lock's state: the first press adds it and sends true, the
        // second removes it and sends false.
        down = !heldModifiers_.contains(code);
    }
    if (down)
        heldModifiers_.insert(code);
    else
        heldModifiers_.erase(code);
    // Sent after the set was updated, so "f" is the state that follows this change.
    deliver(QJsonObject{{"t", "fl"}, {"c", int(code)}, {"d", down}, {"f", double(flags(nullptr))}});
}

void RemoteView::key(QKeyEvent* event, bool down)
{
    // Goes by the key's position, not its letter; a position without a Mac code is dropped.
    const auto code = x11::macKeyCodeForX11KeyCode(event->nativeScanCode());
    if (!code)
        return;
    if (modifierFlagForKey(*code)) {
        // A repeated Caps Lock press would switch the lock back and forth.
        if (!event->isAutoRepeat())
            modifierKey(*code, down);
        return;
    }
    const std::uint64_t f = flags(event);
    QJsonObject message{{"t", "k"}, {"c", int(*code)}, {"d", down}, {"f", double(f)}, {"s", event->text()}};
    // The key in the A position tells the host the layout: it types the letter the viewer's
    // layout puts there, unless Option is composing something else.
    if (*code == 0 && !(f & macflag::option)) {
        // On a French layout this position types q, so "syn" is set and "s" is "q". Lower case
        // serves the comparison only: Shift with a still counts as a, and a Q is sent as typed.
        // Symbols from 0x80 up are left alone.
        const quint32 sym = event->nativeVirtualKey();
        const QChar ch = sym > 0 && sym < 0x80 ? QChar(char16_t(sym)).toLower() : QChar();
        if (!ch.isNull() && ch != u'a') {
            message["syn"] = true;
            message["s"] = QString(QChar(char16_t(sym)));
        }
    }
    deliver(message);
}

void RemoteView::keyPressEvent(QKeyEvent* event) { key(event, true); }
void RemoteView::keyReleaseEvent(QKeyEvent* event) { key(event, false); }

void RemoteView::releaseModifiers()
{
    // The set is emptied before the first message goes out. A Caps Lock that is on is released as
    // well, so its next press counts as switching it on.
    for (std::uint16_t code : std::exchange(heldModifiers_, {}))
        deliver(QJsonObject{{"t", "fl"}, {"c", int(code)}, {"d", false}, {"f", 0.0}});
}

void RemoteView::enterEvent(QEnterEvent* event)
{
    inside_ = true;
    updateCursor(event->position());
}

void RemoteView::leaveEvent(QEvent*)
{
    inside_ = false;
    // Otherwise the next tick would send a move after the pointer was reported gone.
    pendingMove_.reset();
    deliver(QJsonObject{{"t", "mout"}});
}

} // namespace kestrow
