/*
 * Builds a window-modal password prompt and turns whichever way it ends into a call of onAnswer.
 * The three buttons and the dialog's own rejection all lead to choose(), which lets only the first
 * answer through.
 */
#include "PasswordSheet.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrow {

PasswordSheet::PasswordSheet(QWidget* window, const QString& hostName)
    : QDialog(window)
    , field_(new QLineEdit(this))
{
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Password for ") + hostName);
    auto* layout = new QVBoxLayout(this);
    auto* message = new QLabel(QStringLiteral("Password for ") + hostName, this);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto* info = new QLabel(QStringLiteral("This is the unattended-access password set in Kestrow Host on that Mac. "
                                           "It is saved in this Mac's Keychain after it works once."),
                            this);
    info->setWordWrap(true);
    field_->setEchoMode(QLineEdit::Password);
    field_->setFixedSize(260, 24);
    layout->addWidget(message);
    layout->addWidget(info);
    layout->addWidget(field_);

    auto* buttons = new QHBoxLayout;
    auto addButton = [&](const QString& text, Answer answer) {
        auto* button = new QPushButton(text, this);
        // Push buttons in a dialog are auto-default unless told otherwise, and a focused one would
        // then take Enter.
        button->setAutoDefault(answer == Answer::connect);
        connect(button, &QPushButton::clicked, this, [this, answer] { choose(answer); });
        buttons->addWidget(button);
        return button;
    };
    addButton(QStringLiteral("Connect"), Answer::connect)->setDefault(true);
    addButton(QStringLiteral("Ask at the host instead"), Answer::askAtHost);
    addButton(QStringLiteral("Cancel"), Answer::cancel);
    layout->addLayout(buttons);
    // Escape and the window's close button reject the dialog without touching a button, so they
    // are counted as Cancel.
    connect(this, &QDialog::rejected, this, [this] { choose(Answer::cancel); });
    field_->setFocus();
}

void PasswordSheet::choose(Answer answer)
{
    // The first call finds false and goes on; a later one finds true and stops.
    if (std::exchange(answered_, true))
        return;
    // The text goes along with every answer, so the receiver has to look at the answer first.
    const QString text = field_->text();
    hide();
    if (onAnswer)
        onAnswer(answer, text);
}

} // namespace kestrow
