/*
 * Creates the labels shared by the tabs and colours captions, either by style sheet or by palette
 * role.
 */
#include "ShellWidgets.h"

#include <QLabel>

namespace kestrow {

QLabel* captionLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    setCaptionColour(label);
    return label;
}

QLabel* selectableLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

void setCaptionColour(QLabel* label, const QColor& colour)
{
    if (colour.isValid()) {
        label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
        return;
    }
    // A style sheet left from an earlier colour would win over the palette role, so it is cleared
    // first.
    label->setStyleSheet(QString());
    label->setForegroundRole(QPalette::PlaceholderText);
}

} // namespace kestrow
