#pragma once
// The viewer computer's desktop in a session test: an X server and a sound server with a null
// sink of its own, apart from the test services the host uses, and what a user (and a window
// manager) would do on it.
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

#include <optional>
#include <vector>

typedef struct _XDisplay Display;

namespace kestrow::test {

class ViewerDesktop {
public:
    // Starts both servers; ok() says whether they came up.
    ViewerDesktop(int firstDisplay, int lastDisplay, QSize screen);
    ~ViewerDesktop();
    ViewerDesktop(const ViewerDesktop&) = delete;
    ViewerDesktop& operator=(const ViewerDesktop&) = delete;

    bool ok() const { return display_ != nullptr && !pulseServer_.isEmpty(); }
    // Why it is not ok.
    QString problem() const;
    QString displayName() const { return displayName_; }
    QString pulseServer() const { return pulseServer_; }

    // Top-level windows by title (UTF-8 _NET_WM_NAME, else WM_NAME), mapped ones only.
    std::optional<unsigned long> window(const QString& title);
    std::vector<QString> titles();
    QRect frame(unsigned long window);
    void move(unsigned long window, QPoint topLeft);
    // What the screen shows inside a window's rectangle.
    QImage grab(unsigned long window);

    void focus(unsigned long window);
    void click(QPoint root, int button = 1);
    void doubleClick(QPoint root);
    void typeKey(unsigned long keysym);
    // What a window manager sends when the user clicks the close button.
    void askToClose(unsigned long window);

    // Records the null sink's monitor for `ms` milliseconds: mono samples at 48 kHz.
    std::vector<float> record(int ms);

private:
    QTemporaryDir dir_;
    QProcess xvfb_;
    QProcess pulse_;
    QString displayName_;
    QString pulseServer_;
    Display* display_ = nullptr;
};

// The signal's RMS (its strongest frequency: TestTone.h).
double rms(const std::vector<float>& mono);

} // namespace kestrow::test
