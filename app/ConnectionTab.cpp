/*
 * Builds the settings page once in the constructor; after that its widgets only change text,
 * visibility and state. Edits and clicks go straight to the core or the updater, and their changed
 * signals bring the result back through refresh() and refreshUpdate(). The signals are chosen so
 * that text or ticks written by a refresh are not sent back as if the user had entered them. The
 * sign-in fields are different: their contents stay in the widgets until the button is pressed.
 */
#include "ConnectionTab.h"

#include "ShellWidgets.h"
#include "account/AppCore.h"
#include "account/SetupFile.h"
#include "core/DeviceIdentity.h"
#include "updater/Updater.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kestrow {

ConnectionTab::ConnectionTab(AppCore& core, Updater& updater, QWidget* parent)
    : QWidget(parent)
    , core_(core)
    , updater_(updater)
{
    auto* scroll = new QScrollArea(this);
    // Lets the page follow the tab's width, so that long captions wrap.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget(scroll);
    auto* column = new QVBoxLayout(page);

    // Account
    auto* accountBox = new QGroupBox(QStringLiteral("Account"), page);
    auto* accountColumn = new QVBoxLayout(accountBox);

    // This box and signInBox_ sit in the same group, and refresh() shows exactly one of them,
    // depending on whether somebody is signed in.
    signedInBox_ = new QWidget(accountBox);
    auto* signedInForm = new QFormLayout(signedInBox_);
    signedInAs_ = selectableLabel(signedInBox_);
    signedInForm->addRow(QStringLiteral("Signed in as"), signedInAs_);
    // Kept as a member, unlike the other row titles here, because refresh() hides title and value
    // together when the account has no name.
    accountLabel_ = new QLabel(QStringLiteral("Account"), signedInBox_);
    account_ = new QLabel(signedInBox_);
    signedInForm->addRow(accountLabel_, account_);
    auto* signOutRow = new QHBoxLayout;
    auto* signOut = new QPushButton(QStringLiteral("Sign Out"), signedInBox_);
    signOutRow->addWidget(signOut);
    signOutRow->addWidget(captionLabel(QStringLiteral("Signing out takes this computer out of the account."), signedInBox_), 1);
    signedInForm->addRow(signOutRow);
    accountColumn->addWidget(signedInBox_);

    signInBox_ = new QWidget(accountBox);
    auto* signInForm = new QFormLayout(signInBox_);
    email_ = new QLineEdit(signInBox_);
    email_->setObjectName(QStringLiteral("email"));
    email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    password_ = new QLineEdit(signInBox_);
    password_->setObjectName(QStringLiteral("password"));
    password_->setEchoMode(QLineEdit::Password);
    newPassword_ = new QLineEdit(signInBox_);
    newPassword_->setObjectName(QStringLiteral("newPassword"));
    newPassword_->setEchoMode(QLineEdit::Password);
    // The length named here must match the check in refresh() that enables the sign-in button.
    newPasswordLabel_ = new QLabel(QStringLiteral("Choose your own password (10 or more characters)"), signInBox_);
    newPasswordLabel_->setWordWrap(true);
    signInForm->addRow(QStringLiteral("Email"), email_);
    signInForm->addRow(QStringLiteral("Password"), password_);
    signInForm->addRow(newPasswordLabel_, newPassword_);
    signIn_ = new QPushButton(signInBox_);
    signIn_->setObjectName(QStringLiteral("signIn"));
    signIn_->setDefault(true);
    signInForm->addRow(signIn_);
    signInCaption_ = captionLabel(QString(), signInBox_);
    signInForm->addRow(signInCaption_);
    accountColumn->addWidget(signInBox_);
    column->addWidget(accountBox);

    // This computer
    auto* computerBox = new QGroupBox(QStringLiteral("This computer"), page);
    auto* computerForm = new QFormLayout(computerBox);
    deviceName_ = new QLineEdit(computerBox);
    deviceName_->setObjectName(QStringLiteral("deviceName"));
    computerForm->addRow(QStringLiteral("Name others see"), deviceName_);
    auto* deviceId = selectableLabel(computerBox);
    deviceId->setObjectName(QStringLiteral("deviceId"));
    deviceId->setFont(QFont(QStringLiteral("monospace")));
    // Set once, from this computer's identity; refresh() does not touch it.
    deviceId->setText(DeviceIdentity::id(core_.identity().pub()));
    computerForm->addRow(QStringLiteral("Device ID"), deviceId);
    column->addWidget(computerBox);

    // Software update
    auto* updateBox = new QGroupBox(QStringLiteral("Software update"), page);
    auto* updateColumn = new QVBoxLayout(updateBox);
    auto* updateRow = new QHBoxLayout;
    updateButton_ = new QPushButton(updateBox);
    updateButton_->setObjectName(QStringLiteral("updateButton"));
    updateStatus_ = captionLabel(QString(), updateBox);
    updateStatus_->setObjectName(QStringLiteral("updateStatus"));
    updateRow->addWidget(updateButton_);
    updateRow->addWidget(updateStatus_, 1);
    updateColumn->addLayout(updateRow);
    autoUpdate_ = new QCheckBox(QStringLiteral("Install updates automatically when nobody is connected"), updateBox);
    autoUpdate_->setObjectName(QStringLiteral("autoUpdate"));
    updateColumn->addWidget(autoUpdate_);
    column->addWidget(updateBox);

    showSetup_ = new QCheckBox(QStringLiteral("Show server and setup-file settings"), page);
    showSetup_->setObjectName(QStringLiteral("showSetup"));
    column->addWidget(showSetup_);

    // Server
    serverBox_ = new QGroupBox(QStringLiteral("marlix server"), page);
    auto* serverForm = new QFormLayout(serverBox_);
    auto* loadRow = new QHBoxLayout;
    auto* load = new QPushButton(QStringLiteral("Load setup file…"), serverBox_);
    loadRow->addWidget(load);
    loadRow->addWidget(captionLabel(QStringLiteral("Fills in the two fields below for you."), serverBox_), 1);
    serverForm->addRow(loadRow);
    serverURL_ = new QLineEdit(serverBox_);
    serverURL_->setObjectName(QStringLiteral("serverURL"));
    serverForm->addRow(QStringLiteral("Server address"), serverURL_);
    auto* keyRow = new QHBoxLayout;
    accessKey_ = new QLineEdit(serverBox_);
    accessKey_->setObjectName(QStringLiteral("accessKey"));
    accessKey_->setEchoMode(QLineEdit::Password);
    showKey_ = new QPushButton(QStringLiteral("Show"), serverBox_);
    keyRow->addWidget(accessKey_, 1);
    keyRow->addWidget(showKey_);
    serverForm->addRow(QStringLiteral("Access key"), keyRow);
    auto* saveRow = new QHBoxLayout;
    auto* save = new QPushButton(QStringLiteral("Save and connect"), serverBox_);
    save->setObjectName(QStringLiteral("saveAndConnect"));
    serverStatus_ = captionLabel(QString(), serverBox_);
    saveRow->addWidget(save);
    saveRow->addWidget(serverStatus_, 1);
    serverForm->addRow(saveRow);
    column->addWidget(serverBox_);
    column->addStretch(1);

    scroll->setWidget(page);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    QObject::connect(signOut, &QPushButton::clicked, this, [this] { core_.signOut(); });
    QObject::connect(signIn_, &QPushButton::clicked, this, [this] {
        core_.signIn(email_->text(), password_->text(), newPassword_->text());
    });
    // The button's enabled state depends on these three fields, so a change in any of them runs
    // refresh().
    for (QLineEdit* field : {email_, password_, newPassword_}) {
        QObject::connect(field, &QLineEdit::textChanged, this, &ConnectionTab::refresh);
        // Return goes through the button rather than calling signIn() directly: a disabled button
        // ignores animateClick(), so incomplete fields or a sign-in under way stop Return as well.
        QObject::connect(field, &QLineEdit::returnPressed, signIn_, &QPushButton::animateClick);
    }
    // For these three fields textEdited is used because it reports only the user's typing. With
    // textChanged, the setText() calls in refresh() would be written back to the core.
    QObject::connect(deviceName_, &QLineEdit::textEdited, this, [this](const QString& text) { core_.setDeviceName(text); });
    QObject::connect(serverURL_, &QLineEdit::textEdited, this, [this](const QString& text) { core_.setServerURL(text); });
    QObject::connect(accessKey_, &QLineEdit::textEdited, this, [this](const QString& text) { core_.setAccessKey(text); });
    QObject::connect(showKey_, &QPushButton::clicked, this, [this] {
        // The echo mode itself records whether the key is visible, so no separate flag can get out
        // of step with it.
        const bool show = accessKey_->echoMode() == QLineEdit::Password;
        accessKey_->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
        showKey_->setText(show ? QStringLiteral("Hide") : QStringLiteral("Show"));
    });
    // Here toggled is fine, since refresh() reads this box but does not set it.
    QObject::connect(showSetup_, &QCheckBox::toggled, this, &ConnectionTab::refresh);
    QObject::connect(load, &QPushButton::clicked, this, &ConnectionTab::chooseSetupFile);
    // There is nothing left to hand over at this point: address and key reached the core with each
    // keystroke, so the button only has to connect.
    QObject::connect(save, &QPushButton::clicked, this, [this] { core_.connect(); });
    QObject::connect(updateButton_, &QPushButton::clicked, this, [this] {
        // The status is read at the moment of the click and tested the same way as for the
        // button's text in refreshUpdate(), so the two must change together.
        if (updater_.status().kind == Updater::Status::Kind::available)
            updater_.install();
        else
            updater_.check(true, false);
    });
    // Listens to clicked, not toggled: refreshUpdate() calls setChecked(), which emits toggled and
    // would send the updater's own value back to it.
    QObject::connect(autoUpdate_, &QCheckBox::clicked, this, [this](bool on) { updater_.setAutoUpdate(on); });
    QObject::connect(&core_, &AppCore::changed, this, &ConnectionTab::refresh);
    QObject::connect(&updater_, &Updater::changed, this, &ConnectionTab::refreshUpdate);
    // These first calls must come last, as they use widgets created all through the constructor.
    refresh();
    refreshUpdate();
}

void ConnectionTab::refreshUpdate()
{
    using Kind = Updater::Status::Kind;
    const Kind kind = updater_.status().kind;
    updateButton_->setText(kind == Kind::available ? QStringLiteral("Install Update") : QStringLiteral("Check Now"));
    // While a check, download or installation runs, the button is off, so a second one can't be
    // started from here.
    updateButton_->setEnabled(kind != Kind::checking && kind != Kind::downloading && kind != Kind::installing);
    updateStatus_->setText(updater_.statusText());
    // Set on every call, so the red of an earlier failure does not stay once the status has moved
    // on.
    setCaptionColour(updateStatus_, kind == Kind::failed ? shellColour::red : QColor());
    autoUpdate_->setChecked(updater_.autoUpdate());
}

// setText() moves the cursor to the end even if the text is the same. Suppose the user types "x"
// in the middle of a name: the edit goes to the core, a refresh follows, and the core's text
// equals the field's. Skipping the write leaves the cursor behind the "x".
void ConnectionTab::setTextKeepingCursor(QLineEdit* field, const QString& text)
{
    if (field->text() != text)
        field->setText(text);
}

// Brings all widgets except the update group in line with the core. It may run at any time, also
// while the user is typing, so it must not write to the email and password fields.
void ConnectionTab::refresh()
{
    const bool signedIn = !core_.signedInEmail().isEmpty();
    // A key counts only from the minimum length on; a shorter one, such as a half-typed key, is
    // treated like none.
    const bool keyed = core_.accessKey().size() >= SetupFile::minimumKeyLength;
    signedInBox_->setVisible(signedIn);
    signInBox_->setVisible(!signedIn);
    signedInAs_->setText(core_.signedInEmail());
    accountLabel_->setVisible(!core_.accountName().isEmpty());
    account_->setVisible(!core_.accountName().isEmpty());
    account_->setText(core_.accountName());

    newPasswordLabel_->setVisible(core_.needsNewPassword());
    newPassword_->setVisible(core_.needsNewPassword());
    signIn_->setText(core_.signingIn() ? QStringLiteral("Signing in…") : QStringLiteral("Sign In"));
    // The length matters only while the core asks for a new password. Then 9 characters keep the
    // button off and 10 allow it; otherwise the hidden field has no say.
    const bool newPasswordMissing = core_.needsNewPassword() && newPassword_->text().size() < 10;
    signIn_->setEnabled(!core_.signingIn() && !email_->text().isEmpty() && !password_->text().isEmpty()
                        && !newPasswordMissing);
    // An error takes the caption's place until the core clears it; the other branch then also
    // resets the colour.
    if (!core_.lastError().isEmpty()) {
        signInCaption_->setText(core_.lastError());
        setCaptionColour(signInCaption_, shellColour::red);
    } else {
        signInCaption_->setText(keyed ? QStringLiteral("This computer uses a marlix setup file. Signing in is optional.")
                                      : QStringLiteral("Use the email and password from your administrator."));
        setCaptionColour(signInCaption_);
    }

    setTextKeepingCursor(deviceName_, core_.deviceName());
    setTextKeepingCursor(serverURL_, core_.serverURL());
    setTextKeepingCursor(accessKey_, core_.accessKey());
    // Ticking the box always shows the server group. Without the tick it appears only when nobody
    // is signed in and a long enough key is set, because the connection then rests on these
    // settings. Signing in with the box unticked hides it again, even if the key is still there.
    serverBox_->setVisible(showSetup_->isChecked() || (!signedIn && keyed));
    serverStatus_->setText(statusText(core_));
}

void ConnectionTab::chooseSetupFile()
{
    QFileDialog dialog(this, QStringLiteral("Choose the Kestrow setup file from marlix"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setLabelText(QFileDialog::LookIn, QStringLiteral("Choose the Kestrow setup file from marlix"));
    // Cancelling changes nothing. The chosen file goes to the core, not into the fields, which get
    // their text from there in refresh().
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        core_.importSetup(dialog.selectedFiles().first());
}

} // namespace kestrow
