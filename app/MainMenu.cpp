/*
 * Builds a menu bar for each window and carries out what its items ask, against the open viewer
 * sessions and the Blackmagic cards. attach() fills the fixed menus and connects the two changing
 * ones to rebuildComputer() and rebuildVideoOut(). Their items carry ids as data instead of
 * pointers, and the action methods look the session or card up again, because it may be gone by
 * the time of the click. Card choices are kept in the settings, so the bars of several windows
 * share them and pick them up at their next rebuild. The viewer function must work before the
 * first attach(), which already calls it.
 */
#include "MainMenu.h"

#include "card/SessionCard.h"
#include "core/KestrowEnv.h"
#include "core/Log.h"
#include "viewer/ViewerModel.h"
#include "viewer/ViewerSession.h"

#include <QApplication>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QVariantMap>

#include <algorithm>
#include <set>

namespace kestrow {
namespace {

const QString defaultCardMode = QStringLiteral("1080p5994");

// QString compares by code unit, so upper case sorts before lower: "Zeta" comes before "alpha".
// Computers with the same name stay in the order sessions() gave them. The pointers are borrowed
// from the viewer, so use them at once and do not keep them across an event loop.
std::vector<ViewerSession*> sessionsByName(const ViewerModel& viewer)
{
    std::vector<ViewerSession*> sorted;
    for (const auto& [id, session] : viewer.sessions())
        sorted.push_back(session.get());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ViewerSession* a, const ViewerSession* b) { return a->hostName() < b->hostName(); });
    return sorted;
}

QAction* disabledItem(QMenu* menu, const QString& title)
{
    QAction* item = menu->addAction(title);
    item->setEnabled(false);
    return item;
}

// Zero counts as positive: 0 gives "+0 ms" and 50 gives "+50 ms". A negative value gets a
// typographic minus, so the sign is written by hand and the number negated: -150 becomes "−150
// ms".
QString signedMs(int ms)
{
    return (ms >= 0 ? QStringLiteral("+") + QString::number(ms) : QStringLiteral("−") + QString::number(-ms))
           + QStringLiteral(" ms");
}

} // namespace

// Only stores the function and the reference; the viewer function is not called yet. `videoOut`
// must outlive this object.
MainMenu::MainMenu(std::function<ViewerModel&()> viewer, VideoOut& videoOut, QObject* parent)
    : QObject(parent)
    , viewer_(std::move(viewer))
    , videoOut_(videoOut)
{
    // exec() runs a nested event loop, so sessions can change before the answer comes back and
    // callers must check again afterwards. Enter accepts, as the accept button is the default;
    // Escape or closing the box counts as Cancel and gives false.
    confirm = [](const QString& message, const QString& informative, const QString& accept) {
        QMessageBox box;
        box.setText(message);
        box.setInformativeText(informative);
        QPushButton* first = box.addButton(accept, QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(first);
        box.exec();
        return box.clickedButton() == first;
    };
    alert = [](const QString& message, const QString& informative) {
        QMessageBox box;
        box.setText(message);
        box.setInformativeText(informative);
        box.exec();
    };
}

QMenuBar* MainMenu::attach(QWidget* window)
{
    // Only direct children count, so a menu bar inside a nested widget is not mistaken for the
    // window's own. A second call for the same window ends here and connects nothing twice.
    if (auto* existing = window->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    auto* bar = new QMenuBar(window);

    // The application menu: on this desktop menus have titles, so it carries the product's name.
    QMenu* app = bar->addMenu(QStringLiteral("Kestrow"));
    connect(app->addAction(QStringLiteral("About Kestrow")), &QAction::triggered, window, [window] {
        const QString version = QApplication::applicationVersion();
        QMessageBox::about(window, QStringLiteral("About Kestrow"),
                           version.isEmpty() ? QStringLiteral("Kestrow") : QStringLiteral("Kestrow ") + version);
    });
    app->addSeparator();
    QAction* hide = app->addAction(QStringLiteral("Hide Kestrow"));
    hide->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    // Hiding the program sets every window aside where the desktop's task list still finds it.
    connect(hide, &QAction::triggered, this, [] {
        // An open menu is a top-level widget too, so it is left out. Hidden windows are skipped
        // because showMinimized() would make them appear in the task list again.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && top->isWindow() && !qobject_cast<QMenu*>(top))
                top->showMinimized();
    });
    QAction* quitItem = app->addAction(QStringLiteral("Quit Kestrow"));
    quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quitItem, &QAction::triggered, this, [this] {
        // Set from outside after construction, so it may still be empty, and calling an empty
        // std::function throws.
        if (quit)
            quit();
    });

    QMenu* windows = bar->addMenu(QStringLiteral("Window"));
    QAction* main = windows->addAction(QStringLiteral("Kestrow"));
    main->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    connect(main, &QAction::triggered, this, [this] {
        if (showMain)
            showMain();
    });
    QAction* close = windows->addAction(QStringLiteral("Close Window"));
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(close, &QAction::triggered, this, [] {
        // Acts on the window that is active at the click; null when no window of the program is
        // active. The main window answers close() by hiding, in MainWindow::closeEvent().
        if (QWidget* key = QApplication::activeWindow())
            key->close();
    });
    QAction* minimize = windows->addAction(QStringLiteral("Minimize"));
    minimize->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    connect(minimize, &QAction::triggered, this, [] {
        if (QWidget* key = QApplication::activeWindow())
            key->showMinimized();
    });

    QMenu* computer = bar->addMenu(QStringLiteral("Computer"));
    connect(computer, &QMenu::aboutToShow, this, [this, computer] { rebuildComputer(computer); });
    QMenu* videoOut = bar->addMenu(QStringLiteral("Video Out"));
    connect(videoOut, &QMenu::aboutToShow, this, [this, videoOut] { rebuildVideoOut(videoOut); });
    // Built once now too, so the menus are never empty before their first opening.
    rebuildComputer(computer);
    // This first build also makes the sound shortcuts work before the menu was ever opened, since
    // they belong to items that rebuildVideoOut() adds.
    rebuildVideoOut(videoOut);

    // A main window has its own place for a menu bar; other windows take it through their layout.
    // A window with neither just keeps the bar as a child widget.
    if (auto* mainWindow = qobject_cast<QMainWindow*>(window))
        mainWindow->setMenuBar(bar);
    else if (window->layout())
        window->layout()->setMenuBar(bar);
    return bar;
}

void MainMenu::rebuildComputer(QMenu* menu)
{
    // clear() deletes the old items together with their connections, so an item pointer captured
    // by a handler below is not used after its item is gone.
    menu->clear();
    const std::vector<ViewerSession*> sessions = sessionsByName(viewer_());
    if (sessions.empty()) {
        disabledItem(menu, QStringLiteral("Connect to a computer first"));
        return;
    }
    for (ViewerSession* session : sessions) {
        QAction* item = menu->addAction(QStringLiteral("Update Kestrow on ") + session->hostName() + QStringLiteral("…"));
        item->setData(session->host().id);
        connect(item, &QAction::triggered, this, [this, item] { updateRemote(item->data().toString()); });
    }
}

void MainMenu::updateRemote(const QString& hostId)
{
    const auto& open = viewer_().sessions();
    const auto found = open.find(hostId);
    if (found == open.end())
        return;
    // Held weakly, so the question does not keep an ended session alive. The iterator must not be
    // used after confirm() returns, since the nested event loop may have changed the map.
    const std::weak_ptr<ViewerSession> session = found->second;
    const bool accepted = confirm(
        QStringLiteral("Update Kestrow on ") + found->second->hostName() + QStringLiteral("?"),
        QStringLiteral("That computer downloads the newest Kestrow and restarts it. You are disconnected for about a "
                       "minute, then it is back in your list."),
        QStringLiteral("Update"));
    // The session may have ended while the question was open.
    if (const auto live = session.lock(); accepted && live)
        live->requestRemoteUpdate();
}

void MainMenu::rebuildVideoOut(QMenu* menu)
{
    menu->clear();
    // Submenus are the menu's children, which clearing its items leaves behind.
    qDeleteAll(menu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly));
    const std::vector<VideoOut::Card> cards = videoOut_.cards();
    // Without a card the menu gets neither formats nor sound items, so the sound shortcuts are off
    // as well until a rebuild finds a card.
    if (cards.empty()) {
        disabledItem(menu, QStringLiteral("No Blackmagic output found on this computer"));
        return;
    }
    std::vector<VideoOut::Session> sessions = videoOut_.sessions();
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const VideoOut::Session& a, const VideoOut::Session& b) { return a.hostName < b.hostName; });
    // A session without pictures adds no submenu, so the hint also appears when computers are
    // connected but none has a picture. Formats and sound items still follow it.
    const bool anyPicture = std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return !s.pictures.isEmpty(); });
    if (!anyPicture)
        disabledItem(menu, QStringLiteral("Connect to a computer first"));
    for (const VideoOut::Session& session : sessions) {
        for (int display : session.pictures) {
            // Displays count from 0 inside and from 1 on screen: display 0 of a computer named
            // "Studio" reads "Studio · Display 1".
            QMenu* sub = menu->addMenu(session.hostName + QStringLiteral(" · Display ") + QString::number(display + 1));
            sub->menuAction()->setCheckable(true);
            sub->menuAction()->setChecked(session.cardDisplay == display);
            for (const VideoOut::Card& card : cards) {
                QAction* item = sub->addAction(card.name);
                item->setCheckable(true);
                // Both parts must match: a session playing display 1 on this card must not tick
                // the same card under display 0. An empty cardDevice equals no index, so nothing
                // is ticked while no card is in use.
                item->setChecked(session.cardDisplay == display && session.cardDevice == card.index);
                item->setData(QVariantMap{{"host", session.hostId}, {"display", display}, {"device", card.index}});
                connect(item, &QAction::triggered, this, [this, item] {
                    const QVariantMap target = item->data().toMap();
                    pickCard(target.value("host").toString(), target.value("display").toInt(), target.value("device").toInt());
                });
            }
        }
    }
    menu->addSeparator();

    QMenu* formats = menu->addMenu(QStringLiteral("Format"));
    // The union of what the attached cards offer: if one has modes a and b and another b and c,
    // all three can be listed. Order and labels come from formats(), and a mode missing there is
    // not shown.
    std::set<QString> offered;
    for (const VideoOut::Card& card : cards)
        offered.insert(card.modes.begin(), card.modes.end());
    // When the chosen mode is one that no attached card offers, no format is ticked.
    const QString chosen = cardMode();
    for (const auto& [id, label] : videoOut_.formats()) {
        if (!offered.count(id))
            continue;
        QAction* item = formats->addAction(label);
        item->setCheckable(true);
        item->setChecked(id == chosen);
        item->setData(id);
        connect(item, &QAction::triggered, this, [this, item] { pickCardMode(item->data().toString()); });
    }

    // Shows the offset as of this rebuild. A nudge by shortcut changes the setting at once, and
    // this text follows when the menu next opens.
    disabledItem(menu, QStringLiteral("Sound offset: ") + signedMs(soundTrimMs()));
    QAction* later = menu->addAction(QStringLiteral("Sound Later (+50 ms)"));
    later->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketRight));
    connect(later, &QAction::triggered, this, [this] { nudgeSound(soundStepMs); });
    QAction* earlier = menu->addAction(QStringLiteral("Sound Earlier (−50 ms)"));
    earlier->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketLeft));
    connect(earlier, &QAction::triggered, this, [this] { nudgeSound(-soundStepMs); });
    menu->addSeparator();
    QAction* stop = menu->addAction(QStringLiteral("Stop Blackmagic Output"));
    stop->setEnabled(std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return s.cardDevice.has_value(); }));
    connect(stop, &QAction::triggered, this, &MainMenu::stopCards);
}

void MainMenu::pickCard(const QString& hostId, int display, int device)
{
    // A copy, so the stopCard() calls below do not disturb the loop over it. That loop includes
    // the picked host itself: if it plays display 0 on card 2 and display 1 is picked for card 2,
    // its own output is stopped before the new start.
    const std::vector<VideoOut::Session> sessions = videoOut_.sessions();
    const auto session = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.hostId == hostId; });
    const std::vector<VideoOut::Card> cards = videoOut_.cards();
    const auto card = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c.index == device; });
    // The ids come from a menu built earlier. If the session or the card has gone since, the click
    // does nothing.
    if (session == sessions.end() || card == cards.end())
        return;
    // Picking the pair that is already playing works as a switch-off, which also removes the
    // stored choice for this host.
    if (session->cardDisplay == display && session->cardDevice == device) {
        standardDefaults()->remove(QStringLiteral("cardOut.") + hostId);
        videoOut_.stopCard(hostId);
        return;
    }
    // One card plays one picture: whoever uses it now lets go first.
    for (const VideoOut::Session& other : sessions)
        if (other.cardDevice == device)
            videoOut_.stopCard(other.hostId);
    // A returned text means the start failed; an empty optional means there is nothing to tell the
    // user.
    if (const std::optional<QString> error = videoOut_.startCard(hostId, display, *card, cardMode()))
        alert(QStringLiteral("Blackmagic output"), *error);
}

void MainMenu::pickCardMode(const QString& mode)
{
    // Saved even when nothing is playing, so the next pickCard() starts with this mode.
    standardDefaults()->setValue(QStringLiteral("cardMode"), mode);
    const std::vector<VideoOut::Card> cards = videoOut_.cards();
    for (const VideoOut::Session& session : videoOut_.sessions()) {
        if (!session.cardDevice)
            continue;
        // The check above makes the dereference valid. A session whose card is no longer listed is
        // passed over.
        const auto card = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c.index == *session.cardDevice; });
        if (card != cards.end())
            videoOut_.startCard(session.hostId, session.cardDisplay, *card, mode);
    }
}

void MainMenu::nudgeSound(int stepMs)
{
    // The step is cut off at the limits: 880 + 50 would be 930 and becomes 900, and the next step
    // earlier then gives 850.
    const int value = std::clamp(soundTrimMs() + stepMs, minSoundTrimMs, maxSoundTrimMs);
    // Stored before the loop, because retargetSound() is given only the host id and not the new
    // value.
    standardDefaults()->setValue(QStringLiteral("cardSoundTrimMs"), value);
    klog(QStringLiteral("card: sound offset now ") + QString::number(value) + QStringLiteral(" ms"));
    for (const VideoOut::Session& session : videoOut_.sessions())
        if (session.cardDevice)
            videoOut_.retargetSound(session.hostId);
}

void MainMenu::stopCards()
{
    for (const VideoOut::Session& session : videoOut_.sessions()) {
        // The stored choice is removed for every listed session, playing or not, while stopCard()
        // is called only where a card is in use.
        standardDefaults()->remove(QStringLiteral("cardOut.") + session.hostId);
        if (session.cardDevice)
            videoOut_.stopCard(session.hostId);
    }
}

// For repeated nudges to add up, this has to return the value that nudgeSound() stored.
int MainMenu::soundTrimMs() { return SessionCard::cardSoundTrimMs(); }

// Falls back to the default until pickCardMode() has stored a mode.
QString MainMenu::cardMode()
{
    const QString stored = standardDefaults()->value(QStringLiteral("cardMode")).toString();
    return stored.isEmpty() ? defaultCardMode : stored;
}

} // namespace kestrow
