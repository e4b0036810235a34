#pragma once
#include "signaling/DeviceInfo.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QWidget;

namespace kestrow {

class AppCore;
class ViewerSession;

// The viewer side's one long-lived object: the account's devices for the user interface and one
// session per host with an open window. Main thread only.
class ViewerModel : public QObject {
    Q_OBJECT
public:
    explicit ViewerModel(AppCore& core);
    ~ViewerModel() override;

    AppCore& core() const { return core_; }
    const QList<DeviceInfo>& devices() const { return devices_; }
    const std::map<QString, std::shared_ptr<ViewerSession>>& sessions() const { return sessions_; }

    // Brings an open session's window to the front, or opens one and starts it.
    void open(const DeviceInfo& device);
    // The session's window closed: it is released once the current event is over.
    void forget(const QString& hostId);

    // A modal notice over a session's window (a card output that failed); the program shows a
    // message box.
    std::function<void(QWidget* window, const QString& message, const QString& informative)> alert;

Q_SIGNALS:
    void changed();
    // A session window closed (after `changed`).
    void sessionClosed();

private:
    AppCore& core_;
    QList<DeviceInfo> devices_;
    std::map<QString, std::shared_ptr<ViewerSession>> sessions_;
    std::vector<std::shared_ptr<ViewerSession>> closing_;
};

} // namespace kestrow
