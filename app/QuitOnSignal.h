#pragma once
#include <QObject>

class QSocketNotifier;

namespace kestrow {

// Ends the program in order when the desktop asks it to (SIGTERM at logout, SIGINT from a
// terminal): the signal becomes a normal quit on the main thread, so a hosted session still
// ends with its reason and the viewer is told. While it exists it owns those two signals.
class QuitOnSignal : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject* parent = nullptr);
    ~QuitOnSignal() override;

private:
    int fds_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace kestrow
