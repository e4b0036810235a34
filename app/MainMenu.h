#pragma once
#include "VideoOut.h"

#include <QObject>
#include <QString>
#include <functional>

class QMenu;
class QMenuBar;
class QWidget;

namespace kestrow {

class ViewerModel;

// The program's menus, one bar on the main window and one on every session window, all with
// the same items. "Computer" and "Video Out" have no fixed items: they are rebuilt from the open
// sessions and the attached cards each time they open. Main thread only.
class MainMenu : public QObject {
    Q_OBJECT
public:
    // `viewer` hands out the viewer model, built on first use.
    MainMenu(std::function<ViewerModel&()> viewer, VideoOut& videoOut, QObject* parent = nullptr);

    // Gives `window` a menu bar of its own, once.
    QMenuBar* attach(QWidget* window);

    void rebuildComputer(QMenu* menu);
    void rebuildVideoOut(QMenu* menu);

    // Item actions, also reached through the menus' represented objects.
    void updateRemote(const QString& hostId);
    void pickCard(const QString& hostId, int display, int device);
    void pickCardMode(const QString& mode);
    void nudgeSound(int stepMs);
    void stopCards();

    static int soundTrimMs();
    static QString cardMode();

    std::function<void()> showMain;
    std::function<void()> quit;
    // A modal question with two buttons; true for the first. The program asks with a message box.
    std::function<bool(const QString& message, const QString& informative, const QString& accept)> confirm;
    // A modal notice with one button.
    std::function<void(const QString& message, const QString& informative)> alert;

    static constexpr int soundStepMs = 50;
    static constexpr int minSoundTrimMs = -300;
    static constexpr int maxSoundTrimMs = 900;

private:
    std::function<ViewerModel&()> viewer_;
    VideoOut& videoOut_;
};

} // namespace kestrow
