#pragma once
#include "core/Clock.h"
#include "core/StaleRows.h"
#include "core/VideoFrame.h"

#include <QCursor>
#include <QImage>
#include <QJsonObject>
#include <QPointF>
#include <QRegion>
#include <QSizeF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <vector>

namespace kestrow {

// The content of every viewer window. As a renderer of a remote display's track it paints each
// decoded picture, aspect-fitted on black, as soon as it arrives (only the latest picture waits
// for the main thread, never a queue). As the input surface it turns mouse, wheel and keyboard
// into control messages with positions normalised to the picture, and shows the host's pointer
// shape over the picture.
class RemoteView : public QWidget {
    Q_OBJECT
public:
    explicit RemoteView(QSize size, QWidget* parent = nullptr);
    ~RemoteView() override;

    // Every input message; dropped while unset.
    std::function<void(const QJsonObject& message)> send;
    // The new picture size, whenever it changes (the first picture included).
    std::function<void(QSizeF size)> onFirstFrame;
    // Each picture once it was painted (benchmarks and tests look at what the user saw).
    std::function<void(const QImage& painted)> onPainted;

    // What a track's renderers list holds for this view. Pictures may come from any thread.
    std::shared_ptr<VideoFrameSink> renderer() const;

    QSizeF videoSize() const { return videoSize_; }
    // The largest rectangle of the picture's aspect ratio centred in the view (the view before the
    // first picture).
    QRectF pictureRect() const;
    // A view position as fractions of the picture, clamped to [0, 1].
    QPointF norm(QPointF position) const;

    void setRemoteCursor(const QCursor& cursor);
    const std::optional<QCursor>& remoteCursor() const { return remoteCursor_; }
    bool inside() const { return inside_; }
    // Sends a release, with no flags, for every modifier key still held.
    void releaseModifiers();

    static constexpr std::uint64_t modifierMask = 0xBF0000;
    static std::optional<std::uint64_t> modifierFlagForKey(std::uint16_t macCode);
    static constexpr std::chrono::milliseconds moveInterval{9}; // under 120 a second

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool focusNextPrevChild(bool) override { return false; }

private:
    struct Slot;
    class Sink;
    void takePicture();
    // Where picture rows are shown in the widget.
    QRegion widgetRegion(const std::vector<RowBand>& rows) const;
    void deliver(const QJsonObject& message);
    void moveTick();
    void button(QMouseEvent* event, bool down);
    void key(QKeyEvent* event, bool down);
    void modifierKey(std::uint16_t code, bool pressed);
    std::uint64_t flags(const QKeyEvent* event) const;
    void updateCursor(QPointF position);

    std::shared_ptr<Slot> slot_;
    std::shared_ptr<Sink> sink_;
    QImage picture_;
    QSizeF videoSize_;
    std::optional<QPointF> pendingMove_;
    Timer moveTimer_;
    std::set<std::uint16_t> heldModifiers_;
    std::optional<QCursor> remoteCursor_;
    bool inside_ = false;
    struct Click {
        int button = -1;
        std::int64_t atMs = 0;
        QPointF at;
        int count = 0;
    } lastClick_;
    std::map<int, int> pressCounts_;
};

} // namespace kestrow
