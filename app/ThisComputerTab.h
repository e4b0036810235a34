#pragma once
#include "host/PairedDevice.h"

#include <QList>
#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kestrow {

class HostModel;

// This computer as a host: whether it may be controlled, who is connected, the desktop's
// permissions, unattended access with its password, the paired devices and the login start.
// Every text comes from the host model; the widgets keep only the password being typed.
class ThisComputerTab : public QWidget {
    Q_OBJECT
public:
    explicit ThisComputerTab(HostModel& host, QWidget* parent = nullptr);

private:
    struct PermissionRow {
        QLabel* icon = nullptr;
        QPushButton* turnOn = nullptr;
        QLabel* on = nullptr;
    };

    void refresh();
    void refreshPaired();
    PermissionRow permissionRow(QVBoxLayout* into, const QString& title, const QString& detail, const QString& name);
    static void showPermission(const PermissionRow& row, bool ok);
    void showPermissionTexts();

    HostModel& host_;
    QCheckBox* allow_ = nullptr;
    QWidget* connectedRow_ = nullptr;
    QLabel* connected_ = nullptr;
    QLabel* nobody_ = nullptr;
    QWidget* hostSections_ = nullptr;
    PermissionRow screen_;
    PermissionRow access_;
    QLabel* reopenHint_ = nullptr;
    QLabel* accessHint_ = nullptr; // on Wayland, while input is not allowed
    QCheckBox* unattended_ = nullptr;
    QLineEdit* newPassword_ = nullptr;
    QPushButton* setPassword_ = nullptr;
    QPushButton* removePassword_ = nullptr;
    QGroupBox* pairedBox_ = nullptr;
    QVBoxLayout* pairedRows_ = nullptr;
    QLabel* noPaired_ = nullptr;
    QList<PairedDevice> shownPaired_;
    bool pairedBuilt_ = false;
    QCheckBox* launchAtLogin_ = nullptr;
};

} // namespace kestrow
