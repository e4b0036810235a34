/*
 * Paints the pictograms as vector shapes at any pixel size. symbolPixmap() sets up the coordinate
 * system and a pen in the wanted colour, then each symbol uses the monitor and triangle helpers or
 * draws its own shapes. trayIcon() gathers several sizes of one symbol, in a colour that depends
 * on a flag desktopPanelIsDark() can supply.
 */
#include "ShellIcons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace kestrow {
namespace {

// All drawing is on a 24-unit square scaled to the pixmap.
void drawMonitor(QPainter& p, QRectF screen)
{
    // The stand needs 3 units below the given rectangle: a screen ending at 16.5 has its foot at
    // 19.5.
    p.drawRoundedRect(screen, 1.5, 1.5);
    const double cx = screen.center().x();
    p.drawLine(QPointF(cx, screen.bottom()), QPointF(cx, screen.bottom() + 3));
    p.drawLine(QPointF(cx - 4, screen.bottom() + 3), QPointF(cx + 4, screen.bottom() + 3));
}

// `top` is the apex, and a height of 0.87 × side makes the triangle equilateral. Apex (12, 2.5)
// with side 21 spans x from 1.5 to 22.5 and puts the base at about 20.8, inside the square.
void drawTriangle(QPainter& p, QPointF top, double side, const QColor& colour, const QColor& mark)
{
    QPainterPath path;
    path.moveTo(top);
    path.lineTo(top + QPointF(side / 2, side * 0.87));
    path.lineTo(top + QPointF(-side / 2, side * 0.87));
    path.closeSubpath();
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPath(path);
    // A transparent mark is punched out of the triangle, so it shows whatever is behind.
    if (mark.alpha() == 0)
        p.setCompositionMode(QPainter::CompositionMode_Clear);
    // In Clear mode only the shape of the stroke counts, so the black never shows.
    QPen pen(mark.alpha() == 0 ? QColor(Qt::black) : mark, side / 9, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    const double x = top.x();
    p.drawLine(QPointF(x, top.y() + side * 0.3), QPointF(x, top.y() + side * 0.58));
    // The round cap turns the point into a dot as wide as the stroke.
    p.drawPoint(QPointF(x, top.y() + side * 0.72));
    p.restore();
}

} // namespace

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& colour)
{
    QPixmap pixmap(size, size);
    // A new pixmap has undefined content. The transparent fill also gives it the alpha channel
    // that a punched-out mark needs.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Pen widths scale too: 1.8 units are 1.2 pixels at size 16 and 3.6 at size 48.
    p.scale(size / 24.0, size / 24.0);
    QPen pen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);

    switch (symbol) {
    case Symbol::display:
        drawMonitor(p, QRectF(2, 3.5, 20, 13));
        break;
    case Symbol::displayPair:
        drawMonitor(p, QRectF(1.5, 6, 12, 9));
        drawMonitor(p, QRectF(10.5, 3, 12, 9));
        break;
    case Symbol::displayWarning:
        drawMonitor(p, QRectF(2, 3.5, 20, 13));
        drawTriangle(p, QPointF(17.5, 9), 11, colour, Qt::transparent);
        break;
    case Symbol::desktopComputer:
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(2, 3, 20, 14), 2, 2);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(12, 17), QPointF(12, 20.5));
        p.drawLine(QPointF(7, 20.5), QPointF(17, 20.5));
        break;
    case Symbol::checkmarkCircle: {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QRectF(2, 2, 20, 20));
        QPen mark(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(mark);
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({QPointF(7, 12.5), QPointF(10.5, 16), QPointF(17, 8.5)}));
        break;
    }
    case Symbol::warningTriangle:
        drawTriangle(p, QPointF(12, 2.5), 21, colour, Qt::white);
        break;
    }
    return pixmap;
}

QIcon trayIcon(Symbol symbol, bool darkPanel)
{
    const QColor colour = darkPanel ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x1e, 0x1e, 0x1e);
    QIcon icon;
    // Each size is drawn afresh, so strokes are not blurred by resizing a bitmap.
    for (int size : {16, 22, 24, 32, 48})
        icon.addPixmap(symbolPixmap(symbol, size, colour));
    return icon;
}

bool desktopPanelIsDark()
{
    // Lightness runs from 0 to 255, so the midpoint decides.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

} // namespace kestrow
