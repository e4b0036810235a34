#pragma once
#include <QMainWindow>

class QLabel;
class QTabWidget;

namespace kestrow {

class AppCore;
class ConnectionTab;

// The main window: a header with the product name and the connection state, then the tabs.
// Closing it only hides it; the delegate decides whether the program goes on.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(AppCore& core, QWidget* parent = nullptr);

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
