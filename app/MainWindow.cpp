/*
 * Lays out the main window and keeps its header in step with the connection. The constructor
 * builds the header and an empty tab widget, so the window can exist before the models do, and
 * setContent() adds the pages later. AppCore::changed drives refreshHeader(), which colours the
 * dot and sets the text. A close request becomes hiding plus the closed() signal, and showing the
 * window may switch to the Connection tab.
 */
#include "MainWindow.h"

#include "ComputersTab.h"
#include "ConnectionTab.h"
#include "ThisComputerTab.h"
#include "account/AppCore.h"
#include "host/HostModel.h"
#include "viewer/ViewerModel.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kestrow {

MainWindow::MainWindow(AppCore& core, QWidget* parent)
    : QMainWindow(parent)
    , core_(core)
{
    setWindowTitle(QStringLiteral("Kestrow"));
    resize(580, 680);
    setMinimumSize(560, 640);

    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(18, 18, 18, 8);
    auto* title = new QLabel(QStringLiteral("Kestrow"), content);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    // Relative to the desktop's font: 10 pt becomes 16 pt.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    title->setFont(titleFont);
    dot_ = new QLabel(content);
    dot_->setFixedSize(9, 9);
    status_ = new QLabel(content);
    status_->setObjectName(QStringLiteral("statusText"));
    QFont caption = status_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    status_->setFont(caption);
    status_->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(dot_);
    header->addSpacing(6);
    header->addWidget(status_);
    column->addLayout(header);

    tabs_ = new QTabWidget(content);
    auto* tabsBox = new QVBoxLayout;
    tabsBox->setContentsMargins(12, 0, 12, 12);
    tabsBox->addWidget(tabs_);
    column->addLayout(tabsBox, 1);
    setCentralWidget(content);

    QObject::connect(&core_, &AppCore::changed, this, &MainWindow::refreshHeader);
    // The signal tells only of later changes, so the present state is drawn once here.
    refreshHeader();
}

void MainWindow::setContent(ViewerModel& viewer, HostModel& host, Updater& updater)
{
    tabs_->addTab(new ComputersTab(core_, viewer, tabs_), QStringLiteral("Computers"));
    tabs_->addTab(new ThisComputerTab(host, tabs_), QStringLiteral("This Computer"));
    // Null until now, which showEvent() checks, since the window may be shown before its pages
    // exist.
    connection_ = new ConnectionTab(core_, updater, tabs_);
    tabs_->addTab(connection_, QStringLiteral("Connection"));
    tabs_->setCurrentIndex(0);
    connect(&host, &HostModel::changed, connection_, &ConnectionTab::refreshUpdate);
    connect(&viewer, &ViewerModel::changed, connection_, &ConnectionTab::refreshUpdate);
}

void MainWindow::refreshHeader()
{
    // There are just two colours: any state other than online gets the orange dot.
    const bool online = core_.state().kind() == SignalingClient::State::Kind::online;
    dot_->setStyleSheet(QStringLiteral("background:%1; border-radius:4px;")
                            .arg(online ? QStringLiteral("#34c759") : QStringLiteral("#ff9500")));
    status_->setText(statusText(core_));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // An ignored close event leaves the window open, so it has to be hidden explicitly.
    event->ignore();
    hide();
    Q_EMIT closed();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // As long as the core is not configured, showing the window leads to the Connection tab,
    // whichever tab was selected before.
    if (connection_ && !core_.configured())
        tabs_->setCurrentWidget(connection_);
}

} // namespace kestrow
