/*
 * Hosts a remote view in a window and floats a status panel above it. The view is the layout's
 * sole item, so it follows the window size, while the panel stays outside the layout and is
 * positioned by hand whenever its text changes or the window resizes. Close and deactivation
 * events are passed to the owner through optional callbacks.
 */
#include "ViewerWindow.h"

#include "RemoteView.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

namespace kestrow {

ViewerWindow::ViewerWindow(RemoteView* view, QSize contentSize, QSize minimumSize)
    : view_(view)
    , bannerBox_(new QFrame(this))
    , banner_(new QLabel(bannerBox_))
{
    // Closing must leave the object alive, so the owner can go on using it after onClose.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_->setParent(this);
    layout->addWidget(view_);
    resize(contentSize);
    setMinimumSize(minimumSize);

    bannerBox_->setObjectName(QStringLiteral("bannerBox"));
    bannerBox_->setStyleSheet(QStringLiteral(
        "#bannerBox { background: rgba(30, 30, 30, 200); border-radius: 10px; } QLabel { color: white; }"));
    QFont font = banner_->font();
    font.setPointSize(15);
    font.setWeight(QFont::Medium);
    banner_->setFont(font);
    banner_->setAlignment(Qt::AlignCenter);
    banner_->setWordWrap(true);
    banner_->setMaximumWidth(420);
    auto* inner = new QVBoxLayout(bannerBox_);
    inner->setContentsMargins(18, 14, 18, 14);
    inner->addWidget(banner_);
    bannerBox_->hide();
}

void ViewerWindow::showBanner(const QString& text)
{
    banner_->setText(text);
    bannerBox_->show();
    // The view was parented after the panel and so stacks above it; without raising, the picture
    // would cover the text.
    bannerBox_->raise();
    placeBanner();
}

void ViewerWindow::clearBanner()
{
    banner_->clear();
    bannerBox_->hide();
}

QString ViewerWindow::bannerText() const { return banner_->text(); }
// Tests the explicit hide flag, so a banner set before the window is first shown already counts as
// visible.
bool ViewerWindow::bannerVisible() const { return !bannerBox_->isHidden(); }

void ViewerWindow::placeBanner()
{
    bannerBox_->adjustSize();
    QRect box(QPoint(), bannerBox_->sizeHint());
    box.moveCenter(rect().center());
    bannerBox_->setGeometry(box);
}

void ViewerWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    if (onClose)
        onClose();
}

void ViewerWindow::changeEvent(QEvent* event)
{
    // This event arrives on gaining and on losing activation; the isActiveWindow() check keeps
    // only the loss.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && onResignKey)
        onResignKey();
    QWidget::changeEvent(event);
}

void ViewerWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (bannerVisible())
        placeBanner();
}

QSizeF visibleScreenSize(const QWidget* window)
{
    const QScreen* screen = window ? window->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {1440, 900};
    return screen->availableGeometry().size();
}

QSizeF fittedWindowSize(QSizeF picture, QSizeF screen, double fraction)
{
    // The tighter side wins: a 2000 × 1000 picture on a 1000 × 800 screen at 0.9 gives min(0.72,
    // 0.45, 1.0), hence 900 × 450.
    const double f = std::min({fraction * screen.height() / picture.height(), fraction * screen.width() / picture.width(), 1.0});
    return picture * f;
}

} // namespace kestrow
