#pragma once
#include "core/Clock.h"

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>

class QLabel;
class QPushButton;

namespace kestrow {

// The panel's content: who asks, the code to compare, and the two answers. "Don't Allow" is the
// Escape key's button; nothing answers on Return, so a stray key press never lets anyone in.
class ApprovalView : public QDialog {
    Q_OBJECT
public:
    ApprovalView(const QString& name, const QString& code, std::function<void(bool)> answer);

    QLabel* question() const { return question_; }
    QLabel* code() const { return code_; }
    QPushButton* allowButton() const { return allow_; }
    QPushButton* refuseButton() const { return refuse_; }

protected:
    void reject() override; // Escape, or the window manager closing the panel: refused

private:
    std::function<void(bool)> answer_;
    QLabel* question_ = nullptr;
    QLabel* code_ = nullptr;
    QPushButton* allow_ = nullptr;
    QPushButton* refuse_ = nullptr;
};

// At most one approval panel at a time, always on top, closing itself unanswered after 91 s.
class ApprovalPrompt : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ApprovalPrompt() override;

    // A panel that replaces any earlier one (whose answer is then never given).
    void show(const QString& name, const QString& code, std::function<void(bool)> answer);
    ApprovalView* window() const { return window_; }

    static constexpr std::chrono::seconds closeAfter{91};

private:
    void closeWindow();

    QPointer<ApprovalView> window_;
    Timer closeTimer_;
};

} // namespace kestrow
