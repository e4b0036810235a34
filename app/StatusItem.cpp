/*
 * Shows a tray icon with a menu while the host model allows control, and removes both when it does
 * not. refresh() is the single place that changes them: it reads the connection state from the
 * core and the viewer from the host, then picks the picture and builds a new menu. Menu choices go
 * back to the host or out through the showMain and quit callbacks.
 */
#include "StatusItem.h"

#include "ShellIcons.h"
#include "account/AppCore.h"
#include "host/HostModel.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace kestrow {

StatusItem::StatusItem(AppCore& core, HostModel& host, QObject* parent)
    : QObject(parent)
    , core_(core)
    , host_(host)
{
}

// Defined here because destroying the unique_ptr members needs the complete QMenu and
// QSystemTrayIcon types, which the header only declares.
StatusItem::~StatusItem() = default;

const QString& StatusItem::symbolName() const { return symbol_; }

void StatusItem::refresh()
{
    if (!host_.allowControl()) {
        icon_.reset();
        if (menu_)
            menu_.release()->deleteLater();
        symbol_.clear();
        return;
    }
    // The icon outlives single refreshes, so its click handler is connected once per icon.
    if (!icon_) {
        icon_ = std::make_unique<QSystemTrayIcon>();
        // A click on the icon itself opens the window, as its menu's "Open Kestrow…" does.
        connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && showMain)
                showMain();
        });
    }
    const bool online = core_.state().kind() == SignalingClient::State::Kind::online;
    const std::optional<QString>& connected = host_.activeViewer();

    // A connected viewer takes precedence over the online state, so "display.2" shows even while
    // the menu's first line says offline.
    Symbol symbol = Symbol::displayWarning;
    symbol_ = QStringLiteral("display.trianglebadge.exclamationmark");
    if (connected) {
        symbol = Symbol::displayPair;
        symbol_ = QStringLiteral("display.2");
    } else if (online) {
        symbol = Symbol::display;
        symbol_ = QStringLiteral("display");
    }
    icon_->setIcon(trayIcon(symbol, desktopPanelIsDark()));
    icon_->setToolTip(QStringLiteral("Kestrow"));

    auto menu = std::make_unique<QMenu>();
    const QString reach = online ? QStringLiteral("Kestrow: this computer can be reached") : QStringLiteral("Kestrow: offline");
    menu->addAction(reach)->setEnabled(false);
    if (connected) {
        menu->addAction(*connected + QStringLiteral(" is connected"))->setEnabled(false);
        connect(menu->addAction(QStringLiteral("Disconnect")), &QAction::triggered, this,
                [this] { host_.endSession(QStringLiteral("ended here")); });
    }
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Open Kestrow…")), &QAction::triggered, this, [this] {
        if (showMain)
            showMain();
    });
    connect(menu->addAction(QStringLiteral("Quit Kestrow")), &QAction::triggered, this, [this] {
        if (quit)
            quit();
    });
    // setContextMenu() takes no ownership, so menu_ must keep the menu alive.
    icon_->setContextMenu(menu.get());
    // The old menu may be the one whose item led here: it goes once that event is over.
    if (menu_)
        menu_.release()->deleteLater();
    menu_ = std::move(menu);
    icon_->show();
}

} // namespace kestrow
