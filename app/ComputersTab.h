#pragma once
#include "signaling/DeviceInfo.h"

#include <QList>
#include <QWidget>

class QLabel;
class QListWidget;
class QStackedLayout;

namespace kestrow {

class AppCore;
class ViewerModel;

// The account's online computers, one row each with its name, id and a "Connect" button
// (double-clicking a row or Enter does the same). Without any, says why.
class ComputersTab : public QWidget {
    Q_OBJECT
public:
    ComputersTab(AppCore& core, ViewerModel& viewer, QWidget* parent = nullptr);

    QListWidget* list() const { return list_; }

private:
    void refresh();
    void openRow(int row);
    QWidget* deviceRow(int row);

    AppCore& core_;
    ViewerModel& viewer_;
    QStackedLayout* stack_;
    QListWidget* list_;
    QLabel* emptyTitle_;
    QList<DeviceInfo> shown_;
};

} // namespace kestrow
