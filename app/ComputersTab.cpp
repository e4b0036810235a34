#include "ComputersTab.h"

#include "account/AppCore.h"
#include "viewer/ViewerModel.h"

#include <QLabel>
#include <QListWidget>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace kestrow {

ComputersTab::ComputersTab(AppCore& core, ViewerModel& viewer, QWidget* parent)
    : QWidget(parent)
    , core_(core)
    , viewer_(viewer)
    , stack_(new QStackedLayout(this))
    , list_(new QListWidget(this))
    , emptyTitle_(new QLabel(this))
{
    list_->setObjectName(QStringLiteral("computers"));
    list_->setSpacing(4);
    stack_->addWidget(list_);

    auto* empty = new QWidget(this);
    auto* column = new QVBoxLayout(empty);
    column->setSpacing(8);
    column->addStretch(1);
    emptyTitle_->setParent(empty);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    auto* hint = new QLabel(QStringLiteral("A computer shows up here when Kestrow is open on it and “Let this "
                                           "computer be controlled” is switched on."),
                            empty);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    hint->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = hint->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    hint->setFont(caption);
    column->addWidget(emptyTitle_);
    column->addWidget(hint);
    column->addStretch(1);
    stack_->addWidget(empty);

    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { openRow(list_->row(item)); });
    connect(&viewer_, &ViewerModel::changed, this, &ComputersTab::refresh);
    connect(&core_, &AppCore::changed, this, &ComputersTab::refresh);
    refresh();
}

void ComputersTab::refresh()
{
    const QList<DeviceInfo>& devices = viewer_.devices();
    list_->clear();
    for (const DeviceInfo& device : devices)
        list_->addItem(device.name + QStringLiteral("\nOnline · ID ") + device.id);
    const bool online = core_.state().kind() == SignalingClient::State::Kind::online;
    emptyTitle_->setText(online ? QStringLiteral("No computers are online right now.") : QStringLiteral("Not connected yet."));
    stack_->setCurrentIndex(devices.isEmpty() ? 1 : 0);
}

void ComputersTab::openRow(int row)
{
    const QList<DeviceInfo>& devices = viewer_.devices();
    if (row >= 0 && row < devices.size())
        viewer_.open(devices[row]);
}

} // namespace kestrow
