#pragma once
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace kestrow {

// Something to watch on a demonstration host's display: a ball bouncing over colour bands and a
// running clock, redrawn sixty times a second.
class MovingPicture : public QWidget {
public:
    explicit MovingPicture(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer timer_;
    QElapsedTimer clock_;
};

} // namespace kestrow
