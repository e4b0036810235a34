/*
 * Builds the page where this computer's owner decides who may control it, and keeps it in step
 * with the host model. The constructor creates the widgets once and connects them; a click calls
 * the model, and the model's changed signal brings refresh() back to redraw the state. refresh()
 * leaves the permission wording and the paired device list to helpers of their own. The typed
 * password lives in its line edit until it is handed to the model, and refresh() reads it only to
 * decide whether the button may be pressed.
 */
#include "ThisComputerTab.h"

#include "ShellIcons.h"
#include "ShellWidgets.h"
#include "host/HostModel.h"

#include <QCheckBox>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kestrow {
namespace {

// Compared in refresh() with the length of the typed text: 7 leaves the set button disabled, 8
// enables it. The placeholder text there spells out the number separately, so the two must change
// together.
constexpr int minimumPasswordLength = 8;

QFont headlineFont(QFont font)
{
    font.setBold(true);
    return font;
}

// "Dec 23, 2026": the abbreviated date, without the time.
QString addedDate(double added)
{
    // The stored value counts seconds from pairedEpoch. Adding that offset gives seconds since the
    // Unix epoch, and the factor 1000 turns them into the milliseconds Qt expects. The result is
    // in local time, so the day shown is the local calendar day.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64((added + pairedEpoch) * 1000.0));
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(when.date(), QStringLiteral("MMM d, yyyy"));
}

} // namespace

ThisComputerTab::ThisComputerTab(HostModel& host, QWidget* parent)
    : QWidget(parent)
    , host_(host)
{
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget(scroll);
    auto* column = new QVBoxLayout(page);

    // Control
    auto* controlBox = new QGroupBox(page);
    auto* controlColumn = new QVBoxLayout(controlBox);
    allow_ = new QCheckBox(QStringLiteral("Let this computer be controlled"), controlBox);
    allow_->setObjectName(QStringLiteral("allowControl"));
    allow_->setFont(headlineFont(allow_->font()));
    controlColumn->addWidget(allow_);
    // This row and the nobody_ caption below share one place in the box: refresh() shows the row
    // while a viewer is connected and the caption otherwise.
    connectedRow_ = new QWidget(controlBox);
    auto* connectedLine = new QHBoxLayout(connectedRow_);
    connectedLine->setContentsMargins(0, 0, 0, 0);
    auto* connectedIcon = new QLabel(connectedRow_);
    connectedIcon->setPixmap(symbolPixmap(Symbol::display, 18, palette().color(QPalette::WindowText)));
    connected_ = new QLabel(connectedRow_);
    connected_->setObjectName(QStringLiteral("connectedViewer"));
    auto* disconnect = new QPushButton(QStringLiteral("Disconnect"), connectedRow_);
    disconnect->setObjectName(QStringLiteral("disconnect"));
    connectedLine->addWidget(connectedIcon);
    connectedLine->addWidget(connected_, 1);
    connectedLine->addWidget(disconnect);
    controlColumn->addWidget(connectedRow_);
    nobody_ = captionLabel(QString(), controlBox);
    nobody_->setObjectName(QStringLiteral("controlCaption"));
    controlColumn->addWidget(nobody_);
    column->addWidget(controlBox);

    // Holds the boxes that matter only while control is allowed, so that refresh() can hide them
    // all with one call.
    hostSections_ = new QWidget(page);
    auto* sections = new QVBoxLayout(hostSections_);
    sections->setContentsMargins(0, 0, 0, 0);

    // Permissions. On X11 both come from the X server: capture needs its shared-memory and damage
    // extensions, input needs XTEST; "Turn on…" looks again. On Wayland the desktop's
    // screen-sharing dialog gives the screen, and input comes with it (remote-desktop portal) or
    // from the compositor's virtual devices; the texts follow in refresh().
    auto* permissionsBox = new QGroupBox(QStringLiteral("Permissions the desktop needs to give Kestrow"), hostSections_);
    auto* permissions = new QVBoxLayout(permissionsBox);
    screen_ = permissionRow(permissions, QStringLiteral("Screen Recording"),
                            QStringLiteral("lets the other person see this screen"), QStringLiteral("screenRecording"));
    // Holds only until the refresh() at the end of the constructor, where showPermissionTexts()
    // sets the tooltips for the actual permission source.
    screen_.turnOn->setToolTip(QStringLiteral("Kestrow reads the screen through the X server's MIT-SHM and DAMAGE extensions."));
    access_ = permissionRow(permissions, QStringLiteral("Accessibility"),
                            QStringLiteral("lets the other person use the mouse and keyboard"), QStringLiteral("accessibility"));
    access_.turnOn->setToolTip(QStringLiteral("Kestrow types and clicks through the X server's XTEST extension."));
    reopenHint_ = captionLabel(QStringLiteral("After turning on Screen Recording, quit and reopen Kestrow."), permissionsBox);
    permissions->addWidget(reopenHint_);
    // Starts empty; showPermissionTexts() fills it on Wayland and hides it on X11.
    accessHint_ = captionLabel(QString(), permissionsBox);
    permissions->addWidget(accessHint_);
    sections->addWidget(permissionsBox);

    // Unattended access
    auto* unattendedBox = new QGroupBox(QStringLiteral("Unattended access"), hostSections_);
    auto* unattended = new QVBoxLayout(unattendedBox);
    unattended_ = new QCheckBox(QStringLiteral("Let paired devices connect without someone here clicking Allow"), unattendedBox);
    unattended_->setObjectName(QStringLiteral("unattended"));
    unattended->addWidget(unattended_);
    auto* passwordLine = new QHBoxLayout;
    newPassword_ = new QLineEdit(unattendedBox);
    newPassword_->setObjectName(QStringLiteral("unattendedPassword"));
    newPassword_->setEchoMode(QLineEdit::Password);
    setPassword_ = new QPushButton(unattendedBox);
    setPassword_->setObjectName(QStringLiteral("setPassword"));
    removePassword_ = new QPushButton(QStringLiteral("Remove"), unattendedBox);
    removePassword_->setObjectName(QStringLiteral("removePassword"));
    passwordLine->addWidget(newPassword_, 1);
    passwordLine->addWidget(setPassword_);
    passwordLine->addWidget(removePassword_);
    unattended->addLayout(passwordLine);
    unattended->addWidget(captionLabel(
        QStringLiteral("Only devices already approved here can use the password. It is kept in this computer's Keychain."),
        unattendedBox));
    sections->addWidget(unattendedBox);

    // Paired devices
    pairedBox_ = new QGroupBox(QStringLiteral("Paired devices"), hostSections_);
    auto* paired = new QVBoxLayout(pairedBox_);
    noPaired_ = captionLabel(QStringLiteral("None yet. The first time a device connects you are asked to approve it here."),
                             pairedBox_);
    paired->addWidget(noPaired_);
    // The device rows get a layout of their own, so refreshPaired() can empty it without touching
    // the noPaired_ caption above.
    pairedRows_ = new QVBoxLayout;
    paired->addLayout(pairedRows_);
    sections->addWidget(pairedBox_);

    // Startup
    auto* startupBox = new QGroupBox(QStringLiteral("Startup"), hostSections_);
    auto* startup = new QVBoxLayout(startupBox);
    launchAtLogin_ = new QCheckBox(QStringLiteral("Open Kestrow when I log in"), startupBox);
    launchAtLogin_->setObjectName(QStringLiteral("launchAtLogin"));
    startup->addWidget(launchAtLogin_);
    startup->addWidget(captionLabel(QStringLiteral("While this switch is on, Kestrow keeps running in the menu bar when its "
                                                   "window is closed, and this computer will not go to sleep on its own."),
                                    startupBox));
    sections->addWidget(startupBox);

    column->addWidget(hostSections_);
    column->addStretch(1);
    // The page is handed over only after its layout is in place; QScrollArea requires this order
    // for the content to show properly.
    scroll->setWidget(page);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    // The switches show the model; only the user's clicks change it.
    connect(allow_, &QCheckBox::clicked, this, [this](bool on) { host_.setAllowControl(on); });
    connect(disconnect, &QPushButton::clicked, this, [this] { host_.endSession(QStringLiteral("ended here")); });
    connect(screen_.turnOn, &QPushButton::clicked, this, [this] { host_.requestScreenRecording(); });
    connect(access_.turnOn, &QPushButton::clicked, this, [this] { host_.requestAccessibility(); });
    // The clicked signal, unlike toggled, is not emitted by setChecked(). refresh() can therefore
    // set this box and the other switches without writing the value back to the model.
    connect(unattended_, &QCheckBox::clicked, this, [this](bool on) { host_.setUnattended(on); });
    // Each edit runs refresh() so that the set button follows the length of the text.
    connect(newPassword_, &QLineEdit::textChanged, this, &ThisComputerTab::refresh);
    connect(setPassword_, &QPushButton::clicked, this, [this] {
        // The text must be read before the field is cleared. Clearing emits textChanged, which
        // runs refresh() and disables the button again.
        host_.setPassword(newPassword_->text());
        newPassword_->clear();
    });
    connect(removePassword_, &QPushButton::clicked, this, [this] { host_.clearPassword(); });
    connect(launchAtLogin_, &QCheckBox::clicked, this, [this](bool on) { host_.setLaunchAtLogin(on); });
    connect(&host_, &HostModel::changed, this, &ThisComputerTab::refresh);
    // Must come last: refresh() uses the widgets created above without checking for null.
    refresh();
}

// Builds one permission line and appends it to the given layout. It returns plain pointers to the
// parts that showPermission() changes later; the widgets themselves belong to their Qt parents.
ThisComputerTab::PermissionRow ThisComputerTab::permissionRow(QVBoxLayout* into, const QString& title,
                                                              const QString& detail, const QString& name)
{
    // The layout must already be installed on a widget, since that widget becomes the row's
    // parent.
    auto* widget = new QWidget(into->parentWidget());
    widget->setObjectName(name);
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(0, 0, 0, 0);
    PermissionRow row;
    row.icon = new QLabel(widget);
    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    text->addWidget(new QLabel(title, widget));
    text->addWidget(captionLabel(detail, widget));
    row.turnOn = new QPushButton(QStringLiteral("Turn on…"), widget);
    row.on = captionLabel(QStringLiteral("On"), widget);
    line->addWidget(row.icon);
    line->addLayout(text, 1);
    line->addWidget(row.turnOn);
    line->addWidget(row.on);
    into->addWidget(widget);
    return row;
}

// Switches a row between its two states: granted shows the green check and "On", missing shows the
// orange warning and the button. The button and the "On" caption are never both meant to be
// visible.
void ThisComputerTab::showPermission(const PermissionRow& row, bool ok)
{
    row.icon->setPixmap(ok ? symbolPixmap(Symbol::checkmarkCircle, 20, shellColour::green)
                           : symbolPixmap(Symbol::warningTriangle, 20, shellColour::orange));
    row.turnOn->setVisible(!ok);
    row.on->setVisible(ok);
}

// Chooses the wording by where the permissions come from. For reopenHint_ it sets only the text,
// as refresh() decides its visibility; for accessHint_ it also sets the visibility.
void ThisComputerTab::showPermissionTexts()
{
    using platform::PermissionSource;
    const PermissionSource source = host_.permissionSource();
    // Returning here keeps the last line of the method, which may show accessHint_, to the other
    // sources.
    if (source == PermissionSource::x11) {
        screen_.turnOn->setToolTip(QStringLiteral("Kestrow reads the screen through the X server's MIT-SHM and DAMAGE extensions."));
        access_.turnOn->setToolTip(QStringLiteral("Kestrow types and clicks through the X server's XTEST extension."));
        reopenHint_->setText(QStringLiteral("After turning on Screen Recording, quit and reopen Kestrow."));
        accessHint_->setVisible(false);
        return;
    }
    // These two texts hold for every source other than X11; the branches below differ only in how
    // input is granted.
    screen_.turnOn->setToolTip(QStringLiteral("Kestrow asks for the screen through the desktop's screen-sharing dialog."));
    reopenHint_->setText(QStringLiteral("Sharing is approved in the desktop's screen-sharing dialog when someone connects. "
                                        "If it was declined there, click Turn on… to be asked again."));
    if (source == PermissionSource::portal) {
        access_.turnOn->setToolTip(QStringLiteral("Kestrow types and clicks through the desktop's remote-desktop permission."));
        accessHint_->setText(QStringLiteral("To let the other person use the mouse and keyboard, allow remote control in the "
                                            "desktop's screen-sharing dialog, then click Turn on… to be asked again."));
    } else {
        // Reached for whatever source is neither X11 nor the portal.
        access_.turnOn->setToolTip(
            QStringLiteral("Kestrow types and clicks through the compositor's virtual pointer and keyboard."));
        accessHint_->setText(QStringLiteral("This desktop offers no remote control. Desktops built on wlroots, such as sway, "
                                            "offer it through their virtual pointer and keyboard."));
    }
    // The hint explains how to get input control, so it disappears once that is granted.
    accessHint_->setVisible(!host_.accessOK());
}

// Copies the model's state into the widgets. It runs on each model change and also on each edit of
// the password field, so it must not change that field's text, or typing would be disturbed and
// refresh() called again from within itself.
void ThisComputerTab::refresh()
{
    allow_->setChecked(host_.allowControl());
    const std::optional<QString>& viewer = host_.activeViewer();
    connectedRow_->setVisible(viewer.has_value());
    nobody_->setVisible(!viewer.has_value());
    if (viewer) {
        // For a viewer "Studio" and a path text "P" the line reads "Studio is connected · P". With
        // an empty path text the separator is left out too.
        QString text = *viewer + QStringLiteral(" is connected");
        if (!host_.pathText().isEmpty())
            text += QStringLiteral(" · ") + host_.pathText();
        connected_->setText(text);
    }
    nobody_->setText(host_.allowControl()
                         ? QStringLiteral("Other Kestrow devices can ask to connect. Nobody is connected right now.")
                         : QStringLiteral("Off. This computer does not appear in anyone's list."));

    // Hiding the container does not stop the updates below, so its contents are current when
    // control is allowed again.
    hostSections_->setVisible(host_.allowControl());
    showPermission(screen_, host_.screenOK());
    showPermission(access_, host_.accessOK());
    reopenHint_->setVisible(!host_.screenOK());
    showPermissionTexts();

    unattended_->setChecked(host_.unattended());
    // Without a password the switch cannot be clicked, though it still shows the model's value.
    unattended_->setEnabled(host_.hasPassword());
    newPassword_->setPlaceholderText(host_.hasPassword() ? QStringLiteral("Change password")
                                                         : QStringLiteral("Set a password (8 or more characters)"));
    setPassword_->setText(host_.hasPassword() ? QStringLiteral("Change") : QStringLiteral("Set"));
    setPassword_->setEnabled(newPassword_->text().size() >= minimumPasswordLength);
    removePassword_->setVisible(host_.hasPassword());

    // Cheap enough to call on each keystroke, because an unchanged device list returns early.
    refreshPaired();
    launchAtLogin_->setChecked(host_.launchAtLogin());
}

// Rebuilds the device rows from scratch when the list differs from the one last shown. Otherwise
// the existing widgets stay as they are.
void ThisComputerTab::refreshPaired()
{
    // shownPaired_ starts empty and would equal an empty device list, so pairedBuilt_ makes the
    // first call go through and set the caption's visibility.
    if (host_.paired() == shownPaired_ && pairedBuilt_)
        return;
    shownPaired_ = host_.paired();
    pairedBuilt_ = true;
    // Taking an item moves the rest forward, so index 0 is right each time; takeAt() returns null
    // once the layout is empty, which ends the loop.
    while (QLayoutItem* item = pairedRows_->takeAt(0)) {
        // A row's own "Remove" may be what led here: its widget goes once the click is over.
        if (QWidget* widget = item->widget()) {
            // Until its deferred deletion the widget is still a child of pairedBox_, so without
            // hiding it would stay on screen beside the new rows.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() passes ownership of the item to the caller. Deleting the layout item does not
        // delete its widget, which is handled above.
        delete item;
    }
    noPaired_->setVisible(host_.paired().isEmpty());
    for (const PairedDevice& device : host_.paired()) {
        auto* widget = new QWidget(pairedBox_);
        // The id makes the name distinct per device: id "42" gives "paired-42".
        widget->setObjectName(QStringLiteral("paired-") + device.id);
        auto* line = new QHBoxLayout(widget);
        line->setContentsMargins(0, 0, 0, 0);
        auto* text = new QVBoxLayout;
        text->setSpacing(1);
        text->addWidget(new QLabel(device.name, widget));
        text->addWidget(captionLabel(QStringLiteral("ID ") + device.id + QStringLiteral(" · added ") + addedDate(device.added),
                                     widget));
        auto* remove = new QPushButton(QStringLiteral("Remove"), widget);
        // The device is captured by value because the handler outlives this loop and the list
        // entry it refers to.
        connect(remove, &QPushButton::clicked, this, [this, device] { host_.unpair(device); });
        line->addLayout(text, 1);
        line->addWidget(remove);
        pairedRows_->addWidget(widget);
    }
}

} // namespace kestrow
