#pragma once
#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrow {

class AppCore;
class Updater;

// Account sign-in or sign-out, this computer's name and id, the software update, and the server
// settings. Every text comes from the core and the updater; the widgets keep only what is being typed.
class ConnectionTab : public QWidget {
    Q_OBJECT
public:
    ConnectionTab(AppCore& core, Updater& updater, QWidget* parent = nullptr);

    // The update line also depends on whether anyone is connected; the window calls this then.
    void refreshUpdate();

private:
    void refresh();
    void chooseSetupFile();
    static void setTextKeepingCursor(QLineEdit* field, const QString& text);

    AppCore& core_;
    Updater& updater_;
    // Account, signed in
    QWidget* signedInBox_ = nullptr;
    QLabel* signedInAs_ = nullptr;
    QLabel* accountLabel_ = nullptr;
    QLabel* account_ = nullptr;
    // Account, sign-in form
    QWidget* signInBox_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* newPasswordLabel_ = nullptr;
    QLineEdit* newPassword_ = nullptr;
    QPushButton* signIn_ = nullptr;
    QLabel* signInCaption_ = nullptr;
    // This computer
    QLineEdit* deviceName_ = nullptr;
    // Software update
    QPushButton* updateButton_ = nullptr;
    QLabel* updateStatus_ = nullptr;
    QCheckBox* autoUpdate_ = nullptr;
    // Server
    QCheckBox* showSetup_ = nullptr;
    QGroupBox* serverBox_ = nullptr;
    QLineEdit* serverURL_ = nullptr;
    QLineEdit* accessKey_ = nullptr;
    QPushButton* showKey_ = nullptr;
    QLabel* serverStatus_ = nullptr;
};

} // namespace kestrow
