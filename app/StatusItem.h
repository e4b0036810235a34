#pragma once
#include <QObject>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace kestrow {

class AppCore;
class HostModel;

// The icon in the desktop's system tray while this computer may be controlled: whether it can
// be reached, who is connected (with "Disconnect"), a way back to the window, and Quit. Refreshed
// by the host model's changes; the menu is rebuilt on every refresh. Main thread only.
class StatusItem : public QObject {
    Q_OBJECT
public:
    StatusItem(AppCore& core, HostModel& host, QObject* parent = nullptr);
    ~StatusItem() override;

    // Creates, updates or removes the tray icon from the model's state.
    void refresh();

    // Present exactly while the host allows control (as of the last refresh).
    QSystemTrayIcon* icon() const { return icon_.get(); }
    QMenu* menu() const { return menu_.get(); }
    // Which picture the icon shows: "display.2", "display" or "display.trianglebadge.exclamationmark".
    const QString& symbolName() const;

    std::function<void()> showMain;
    std::function<void()> quit;

private:
    AppCore& core_;
    HostModel& host_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QMenu> menu_;
    QString symbol_;
};

} // namespace kestrow
