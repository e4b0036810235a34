/*
 * Asks the user whether another device may control this computer and reports the answer through a
 * callback. ApprovalPrompt keeps at most one ApprovalView open and wraps the caller's callback so
 * that the window goes away before the answer is delivered. The buttons and the dialog's own
 * reject all lead to that wrapper. A timeout, a newer prompt or the prompt's destruction closes
 * the window without calling back.
 */
#include "ApprovalPrompt.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

namespace kestrow {
namespace {

QLabel* centredLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    return label;
}

// A 10 point font with factor 1.25 becomes 12.5 points.
QFont scaled(QFont font, double factor, bool bold = false)
{
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

} // namespace

ApprovalView::ApprovalView(const QString& name, const QString& code, std::function<void(bool)> answer)
    : answer_(std::move(answer))
{
    // A titled window without close, minimise or resize buttons, above every other window.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
    setWindowTitle(QStringLiteral("Kestrow"));
    setModal(false);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);
    // The window follows the layout's size hint, so it grows with a long, wrapped name and cannot
    // be resized by hand.
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* icon = new QLabel(this);
    const QIcon symbol = QIcon::fromTheme(QStringLiteral("video-display"), style()->standardIcon(QStyle::SP_ComputerIcon));
    icon->setPixmap(symbol.pixmap(40, 40));
    icon->setAlignment(Qt::AlignHCenter);
    column->addWidget(icon);

    question_ = centredLabel(QStringLiteral("Allow “") + name + QStringLiteral("” to see and control this computer?"), this);
    // Plain text shows any markup inside the name literally instead of rendering it.
    question_->setTextFormat(Qt::PlainText);
    question_->setFont(scaled(font(), 1.25, true));
    column->addWidget(question_);

    column->addWidget(centredLabel(QStringLiteral("Check that this code matches the one on the other device:"), this));

    code_ = centredLabel(code, this);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(34);
    mono.setBold(true);
    code_->setFont(mono);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(code_);

    auto* caption = centredLabel(
        QStringLiteral("If you allow it, this device is remembered. You can remove it later under This Computer."), this);
    caption->setFont(scaled(font(), 0.85));
    caption->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(caption);

    auto* row = new QHBoxLayout;
    row->addStretch();
    refuse_ = new QPushButton(QStringLiteral("Don't Allow"), this);
    allow_ = new QPushButton(QStringLiteral("Allow"), this);
    for (QPushButton* button : {refuse_, allow_}) {
        // Push buttons in a dialog are auto-default unless told otherwise; without this, Enter
        // could answer the question by accident.
        button->setAutoDefault(false);
        button->setDefault(false);
        row->addWidget(button);
    }
    row->addStretch();
    column->addLayout(row);
    // 420 less the two side margins of 24 leaves 372 for each label. This has to follow the
    // creation of the last label, since it covers only those that exist.
    for (QLabel* label : findChildren<QLabel*>())
        label->setFixedWidth(420 - 48);

    connect(refuse_, &QPushButton::clicked, this, [this] { answer_(false); });
    connect(allow_, &QPushButton::clicked, this, [this] { answer_(true); });
}

// Escape ends up here and counts as a refusal. The base version is not called, as the wrapped
// answer hides the window.
void ApprovalView::reject() { answer_(false); }

ApprovalPrompt::~ApprovalPrompt() { closeWindow(); }

void ApprovalPrompt::show(const QString& name, const QString& code, std::function<void(bool)> answer)
{
    closeWindow();
    QPointer<ApprovalPrompt> self(this);
    // Closing first lets `answer` show another prompt without that one being closed again. The
    // guard covers a prompt that no longer exists.
    auto finish = [self, answer = std::move(answer)](bool allow) {
        if (self)
            self->closeWindow();
        answer(allow);
    };
    window_ = new ApprovalView(name, code, std::move(finish));
    window_->setAttribute(Qt::WA_DeleteOnClose);
    // The size must be settled before the frame is centred below.
    window_->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window_->move(frame.topLeft());
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    // Unanswered, it goes away on its own; the host model has stopped waiting by then.
    closeTimer_.start(closeAfter, [this] { closeWindow(); });
}

void ApprovalPrompt::closeWindow()
{
    closeTimer_.stop();
    // The member is cleared before the window is touched, so a repeated call finds nothing to do.
    if (QPointer<ApprovalView> window = std::exchange(window_, nullptr)) {
        window->hide();
        // Deletion waits for the event loop because this can run inside the window's own click
        // handler, whose callback the window still owns.
        window->deleteLater();
    }
}

} // namespace kestrow
