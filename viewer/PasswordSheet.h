#pragma once
#include <QDialog>
#include <functional>

class QLineEdit;
class QPushButton;

namespace kestrow {

// Asks for a host's unattended-access password over the session window.
class PasswordSheet : public QDialog {
    Q_OBJECT
public:
    enum class Answer { connect, askAtHost, cancel };

    PasswordSheet(QWidget* window, const QString& hostName);

    // Called once, with the typed text for "Connect".
    std::function<void(Answer answer, const QString& password)> onAnswer;

    QLineEdit* field() const { return field_; }
    void choose(Answer answer);

private:
    QLineEdit* field_;
    bool answered_ = false;
};

} // namespace kestrow
