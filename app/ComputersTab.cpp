/*
 * Shows the viewer model's device list as rows, or a placeholder page when there are none. Changes
 * in the model or the core lead to refresh(), which compares the devices with the copy in shown_
 * and rebuilds the rows if they differ. Both the row buttons and activating a row end in
 * openRow(), which looks the device up by its row number. Rows and devices must therefore keep the
 * same order.
 */
#include "ComputersTab.h"

#include "ShellIcons.h"
#include "ShellWidgets.h"
#include "account/AppCore.h"
#include "viewer/ViewerModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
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
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // First page added, so index 0 in the stack; the placeholder below becomes index 1. refresh()
    // selects them by these numbers.
    stack_->addWidget(list_);

    auto* empty = new QWidget(this);
    auto* column = new QVBoxLayout(empty);
    column->setSpacing(8);
    column->addStretch(1);
    auto* icon = new QLabel(empty);
    icon->setPixmap(symbolPixmap(Symbol::display, 38, palette().color(QPalette::PlaceholderText)));
    icon->setAlignment(Qt::AlignCenter);
    // The label was created as a child of the tab; it belongs on the placeholder page, so that it
    // is shown and hidden with it.
    emptyTitle_->setParent(empty);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    QLabel* hint = captionLabel(QStringLiteral("A computer shows up here when Kestrow is open on it and “Let this "
                                               "computer be controlled” is switched on."),
                                empty);
    hint->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    column->addWidget(emptyTitle_);
    column->addWidget(hint);
    column->addStretch(1);
    stack_->addWidget(empty);

    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { openRow(list_->row(item)); });
    connect(&viewer_, &ViewerModel::changed, this, &ComputersTab::refresh);
    connect(&core_, &AppCore::changed, this, &ComputersTab::refresh);
    // Fills the tab once by hand, since the signals report only later changes.
    refresh();
}

// Builds the widget for one row. `row` must be a valid index into the model's devices, as it is
// not checked here; refresh() passes only indexes from its own loop.
QWidget* ComputersTab::deviceRow(int row)
{
    const DeviceInfo& device = viewer_.devices()[row];
    auto* widget = new QWidget(list_);
    widget->setObjectName(QStringLiteral("computer-") + device.id);
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(6, 4, 6, 4);
    auto* icon = new QLabel(widget);
    icon->setPixmap(symbolPixmap(Symbol::desktopComputer, 26, shellColour::blue));
    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    auto* name = new QLabel(device.name, widget);
    name->setObjectName(QStringLiteral("name"));
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    QLabel* detail = captionLabel(QStringLiteral("Online · ID ") + device.id, widget);
    detail->setObjectName(QStringLiteral("detail"));
    text->addWidget(name);
    text->addWidget(detail);
    auto* connectButton = new QPushButton(QStringLiteral("Connect"), widget);
    connectButton->setObjectName(QStringLiteral("connect"));
    // The button remembers its row number, not the device. That holds because a changed list
    // replaces the rows, buttons included.
    connect(connectButton, &QPushButton::clicked, this, [this, row] { openRow(row); });
    line->addWidget(icon);
    line->addLayout(text, 1);
    line->addWidget(connectButton);
    return widget;
}

void ComputersTab::refresh()
{
    const QList<DeviceInfo>& devices = viewer_.devices();
    // Rebuilt only when the list changed: a row's own "Connect" may be what caused this call.
    if (devices != shown_) {
        shown_ = devices;
        list_->clear();
        for (int row = 0; row < devices.size(); ++row) {
            auto* item = new QListWidgetItem(list_);
            QWidget* widget = deviceRow(row);
            // The item does not take its size from the widget set on it, so without this hint the
            // row would not get the height its contents need.
            item->setSizeHint(widget->sizeHint());
            list_->setItemWidget(item, widget);
        }
    }
    // Runs even when the rows stay, because the connection state can change while the device list
    // does not.
    const bool online = core_.state().kind() == SignalingClient::State::Kind::online;
    emptyTitle_->setText(online ? QStringLiteral("No computers are online right now.") : QStringLiteral("Not connected yet."));
    stack_->setCurrentIndex(devices.isEmpty() ? 1 : 0);
}

void ComputersTab::openRow(int row)
{
    const QList<DeviceInfo>& devices = viewer_.devices();
    // The model's list may have shrunk since the row was built, so a row past its end is ignored.
    if (row >= 0 && row < devices.size())
        viewer_.open(devices[row]);
}

} // namespace kestrow
