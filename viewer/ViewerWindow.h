#pragma once
#include <QWidget>
#include <functional>

class QLabel;
class QFrame;

namespace kestrow {

class RemoteView;

// A viewer window: the remote view filling it and, centred over the picture, a translucent panel
// with up to four lines of status text. It tells its owner when the user closes it and when it
// stops being the active window; closing only hides it.
class ViewerWindow : public QWidget {
    Q_OBJECT
public:
    ViewerWindow(RemoteView* view, QSize contentSize, QSize minimumSize);

    RemoteView* view() const { return view_; }

    void showBanner(const QString& text);
    void clearBanner();
    QString bannerText() const;
    bool bannerVisible() const;

    std::function<void()> onClose;
    std::function<void()> onResignKey;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeBanner();

    RemoteView* view_;
    QFrame* bannerBox_;
    QLabel* banner_;
};

// The visible area of the screen a window is on (or of the primary screen), or 1440 × 900.
QSizeF visibleScreenSize(const QWidget* window);
// The size that shows a picture of `picture` pixels within `fraction` of `screen`, never enlarged.
QSizeF fittedWindowSize(QSizeF picture, QSizeF screen, double fraction);

} // namespace kestrow
