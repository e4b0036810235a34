/*
 * Paints an animated test picture whose ball position depends on elapsed time and not on a frame
 * count, so late or dropped repaints make it jump but never slow it down.
 */
#include "MovingPicture.h"

#include <QPainter>
#include <QTime>

#include <cmath>

namespace kestrow {

MovingPicture::MovingPicture(QWidget* parent)
    : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Kestrow demo host"));
    // The bands cover the whole widget on each paint, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    clock_.start();
    connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    timer_.start(16);
}

void MovingPicture::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF area = rect();
    const double t = double(clock_.elapsed()) / 1000.0;
    static constexpr QRgb bands[] = {0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728, 0x9467bd, 0x8c564b};
    const double bandWidth = area.width() / std::size(bands);
    // The extra unit of width overlaps the next band and hides seams where band edges fall between
    // pixels.
    for (std::size_t i = 0; i < std::size(bands); ++i)
        painter.fillRect(QRectF(double(i) * bandWidth, 0, bandWidth + 1, area.height()), QColor::fromRgb(bands[i]));

    // A triangle wave in each direction keeps the ball inside the picture.
    const double radius = area.height() / 10;
    // Goes from 0 to 1 and back with period 2: phase 0.5 gives 0.5, 1 gives 1, 1.5 gives |1.5 - 2|
    // = 0.5, and 2 gives 0.
    auto bounce = [](double phase) { return std::abs(phase - 2 * std::floor((phase + 1) / 2)); };
    const QPointF centre(radius + bounce(t * 0.23) * (area.width() - 2 * radius),
                         radius + bounce(t * 0.37) * (area.height() - 2 * radius));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(centre, radius, radius);

    QFont font = painter.font();
    font.setPixelSize(int(area.height() / 12));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(area.adjusted(0, area.height() / 20, 0, 0), Qt::AlignHCenter | Qt::AlignTop,
                     QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")));
}

} // namespace kestrow
