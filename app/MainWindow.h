#pragma once
#include <QMainWindow>

class QLabel;
class QTabWidget;

namespace kestrow {

class AppCore;
class ConnectionTab;
class HostModel;
class Updater;
class ViewerModel;

// The main window: a header with the product name and the connection state, then the tabs.
// Closing it only hides it; the delegate decides whether the program goes on.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(AppCore& core, QWidget* parent = nullptr);

    // The three tabs, "Computers" selected; called once, when the models exist.
    void setContent(ViewerModel& viewer, HostModel& host, Updater& updater);

    QTabWidget* tabs() const { return tabs_; }
    ConnectionTab* connectionTab() const { return connection_; }

Q_SIGNALS:
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refreshHeader();

    AppCore& core_;
    QLabel* dot_ = nullptr;
    QLabel* status_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    ConnectionTab* connection_ = nullptr;
};

} // namespace kestrow
