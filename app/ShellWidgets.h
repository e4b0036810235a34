#pragma once
#include <QColor>
#include <QString>

class QLabel;
class QWidget;

namespace kestrow {

// Small pieces shared by the main window's tabs.

// A word-wrapped line in the caption font and the secondary colour.
QLabel* captionLabel(const QString& text, QWidget* parent);
// A label whose text the user can select and copy.
QLabel* selectableLabel(QWidget* parent);
// Shows `label` in `colour`, or in the secondary colour when `colour` is invalid.
void setCaptionColour(QLabel* label, const QColor& colour = {});

namespace shellColour {
inline const QColor green{0x34, 0xc7, 0x59};
inline const QColor orange{0xff, 0x95, 0x00};
inline const QColor red{0xff, 0x3b, 0x30};
inline const QColor blue{0x00, 0x7a, 0xff};
} // namespace shellColour

} // namespace kestrow
