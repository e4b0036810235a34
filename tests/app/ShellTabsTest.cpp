// The main window's tabs and the status item as the launched program shows them, state by state:
// not configured, signed in, online with two other computers, hosting a session, an update
// found or failed. Each state is also kept as a picture.
#include "ShellFixture.h"
#include "Waiting.h"

#include "account/AppCore.h"
#include "app/MainWindow.h"
#include "app/ShellIcons.h"
#include "app/StatusItem.h"
#include "core/KestrowEnv.h"
#include "core/SecretStore.h"
#include "host/HostModel.h"
#include "host/PairedDevice.h"
#include "updater/Updater.h"
#include "viewer/ViewerModel.h"

#include "UpdaterFixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// Drives the real window, models and status item inside the test process and compares the exact
// texts, switches and menu entries they show. A test prepares stored settings before launch()
// where the state has to exist at start, then acts by clicking widgets, by announcing or
// connecting other devices, or by changing what the update feed answers. A click has to reach the
// model, and a change in the model has to come back to the tabs and the tray. Checks placed right
// after a click require the effect to be there when the click returns; what passes through the
// network or the event loop is waited for. Widgets are found by object name, title or caption, so
// renaming one in the program breaks these tests.
const QString offText = QStringLiteral("Off. This computer does not appear in anyone's list.");
const QString hint = QStringLiteral(
    "A computer shows up here when Kestrow is open on it and “Let this computer be controlled” is switched on.");

class ShellTabs : public ShellFixture {
protected:
    // Finds hidden sections as well, since findChildren() does not look at visibility. Callers use
    // the result unchecked to ask whether it is visible, so a section must exist even while it is
    // hidden; the title has to match exactly.
    QGroupBox* section(const QString& title)
    {
        for (QGroupBox* box : window().findChildren<QGroupBox*>())
            if (box->title() == title)
                return box;
        return nullptr;
    }
    // Searches again on each call, so it can be used only after launch() and holds no pointer
    // between calls.
    QCheckBox* allowSwitch() { return tab("This Computer")->findChild<QCheckBox*>(QStringLiteral("allowControl")); }
};

// Nothing is stored before launch(), so this is the state of a first start, with control off and
// no account.
TEST_F(ShellTabs, NotConfigured)
{
    launch();
    ASSERT_TRUE(waitFor([&] { return window().isVisible(); }));
    EXPECT_EQ(window().tabs()->currentWidget(), tab("Connection")) << "a computer without settings opens on Connection";
    EXPECT_EQ(window().findChild<QLabel*>(QStringLiteral("statusText"))->text(), QStringLiteral("Sign in to get started"));

    QWidget* connection = tab("Connection");
    QAbstractButton* signIn = button(connection, QStringLiteral("Sign In"));
    ASSERT_NE(signIn, nullptr);
    // The test has typed nothing into the sign-in fields, and the button has to stay off until
    // there is something to send.
    EXPECT_FALSE(signIn->isEnabled());
    EXPECT_TRUE(shows(connection, QStringLiteral("Use the email and password from your administrator.")));
    EXPECT_FALSE(section(QStringLiteral("marlix server"))->isVisible());
    QAbstractButton* check = button(connection, QStringLiteral("Check Now"));
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(check->isEnabled());
    // This is the running build that UpdateAvailableAndFailed later offers build 101 against.
    EXPECT_TRUE(shows(connection, QStringLiteral("Version 1.0 (build 100)")));
    EXPECT_TRUE(connection->findChild<QCheckBox*>(QStringLiteral("autoUpdate"))->isVisible());
    save(&window(), QStringLiteral("not-configured-connection"));

    showTab(QStringLiteral("Computers"));
    EXPECT_TRUE(shows(tab("Computers"), QStringLiteral("Not connected yet.")));
    EXPECT_TRUE(shows(tab("Computers"), hint));
    save(&window(), QStringLiteral("not-configured-computers"));

    showTab(QStringLiteral("This Computer"));
    // Control is off by default, and the sections checked below are hidden as a consequence, not
    // missing.
    EXPECT_FALSE(allowSwitch()->isChecked());
    EXPECT_TRUE(shows(tab("This Computer"), offText));
    EXPECT_FALSE(section(QStringLiteral("Unattended access"))->isVisible()) << "only the first switch while control is off";
    EXPECT_FALSE(section(QStringLiteral("Startup"))->isVisible());
    save(&window(), QStringLiteral("not-configured-this-computer"));

    // The StatusItem object itself exists in this state; what comes and goes with control is the
    // icon it holds, so a null icon() is the sign for "not in the tray".
    EXPECT_EQ(app().statusItem()->icon(), nullptr) << "no status item while control is not allowed";
}

TEST_F(ShellTabs, SignedIn)
{
    // The address and the account name given here are the ones expected back in the status line
    // and on the Connection tab.
    configure(QStringLiteral("ana@studio.example"), QStringLiteral("Studio"));
    launch();
    // The tab and the status text below depend on being connected, so they are read only after
    // this wait.
    ASSERT_TRUE(waitOnline());
    EXPECT_EQ(window().tabs()->currentWidget(), tab("Computers"));
    EXPECT_EQ(window().findChild<QLabel*>(QStringLiteral("statusText"))->text(), QStringLiteral("Connected · Studio"));
    showTab(QStringLiteral("Connection"));
    QWidget* connection = tab("Connection");
    EXPECT_TRUE(shows(connection, QStringLiteral("Signed in as")));
    EXPECT_TRUE(shows(connection, QStringLiteral("ana@studio.example")));
    EXPECT_TRUE(shows(connection, QStringLiteral("Account")));
    EXPECT_TRUE(shows(connection, QStringLiteral("Studio")));
    ASSERT_NE(button(connection, QStringLiteral("Sign Out")), nullptr);
    EXPECT_TRUE(shows(connection, QStringLiteral("Signing out takes this computer out of the account.")));
    // button() has to find nothing here, where the window without settings offers a Sign In that
    // is switched off.
    EXPECT_EQ(button(connection, QStringLiteral("Sign In")), nullptr);
    EXPECT_FALSE(section(QStringLiteral("marlix server"))->isVisible());
    EXPECT_EQ(connection->findChild<QLineEdit*>(QStringLiteral("deviceName"))->text(), QStringLiteral("Studio Desk"));
    // The expected id is computed from the public key the running core holds, so the label is
    // checked against this computer's real identity and not against a fixed text.
    EXPECT_EQ(connection->findChild<QLabel*>(QStringLiteral("deviceId"))->text(),
              DeviceIdentity::id(app().core().identity().pub()));
    save(&window(), QStringLiteral("signed-in-connection"));

    // The switch shows the server section; "Save and connect" reports the state beside it.
    connection->findChild<QCheckBox*>(QStringLiteral("showSetup"))->click();
    EXPECT_TRUE(section(QStringLiteral("marlix server"))->isVisible());
    EXPECT_TRUE(shows(section(QStringLiteral("marlix server")), QStringLiteral("Connected · Studio")));
}

TEST_F(ShellTabs, OnlineWithTwoOtherComputers)
{
    configure();
    launch();
    ASSERT_TRUE(waitOnline());
    QWidget* computers = tab("Computers");
    // Being online with an empty list has its own text, different from "Not connected yet."; it is
    // checked again below, once the list has filled.
    EXPECT_TRUE(shows(computers, QStringLiteral("No computers are online right now.")));

    // Fresh identities give different ids on each run, which is why the expected detail text is
    // built from id() further down.
    const DeviceIdentity attic = DeviceIdentity::generate(), office = DeviceIdentity::generate();
    announce({{attic, QStringLiteral("Attic")}, {office, QStringLiteral("Office iMac")}});
    auto* list = computers->findChild<QListWidget*>(QStringLiteral("computers"));
    // The announcement arrives through the event loop, so both the two rows and the list's own
    // visibility are waited for before the rows are read.
    ASSERT_TRUE(waitFor([&] { return list->count() == 2 && list->isVisible(); }));
    // Row 0 must be Attic and row 1 Office iMac, so the order is checked along with the contents.
    // The tuples hold the addresses of the identities above, which outlive the loop.
    for (const auto& [row, identity, name] : {std::tuple{0, &attic, QStringLiteral("Attic")},
                                               std::tuple{1, &office, QStringLiteral("Office iMac")}}) {
        QWidget* widget = list->itemWidget(list->item(row));
        EXPECT_EQ(widget->findChild<QLabel*>(QStringLiteral("name"))->text(), name);
        EXPECT_EQ(widget->findChild<QLabel*>(QStringLiteral("detail"))->text(), QStringLiteral("Online · ID ") + identity->id());
        EXPECT_TRUE(widget->findChild<QPushButton*>(QStringLiteral("connect"))->isEnabled());
    }
    EXPECT_FALSE(shows(computers, QStringLiteral("No computers are online right now.")));
    save(&window(), QStringLiteral("online-two-computers"));

    // The second row is clicked on purpose: a button tied to the wrong row would open Attic, and
    // the count for the office id would be 0. The session has to be registered when click()
    // returns; no answer from the other side is needed.
    list->itemWidget(list->item(1))->findChild<QPushButton*>(QStringLiteral("connect"))->click();
    ASSERT_EQ(app().viewer().sessions().count(office.id()), 1u);
}

TEST_F(ShellTabs, HostWithASessionAndTheStatusItem)
{
    launch();
    // Control allowed while offline: the warning icon and "offline".
    allowSwitch()->click();
    ASSERT_TRUE(app().host().allowControl());
    // One reference serves the whole test, as the object stays while its icon is created, changed
    // and removed.
    StatusItem& item = *app().statusItem();
    ASSERT_NE(item.icon(), nullptr);
    EXPECT_EQ(item.symbolName(), QStringLiteral("display.trianglebadge.exclamationmark"));
    // In these lists "(off)" marks an entry that cannot be chosen and "-" a separator.
    EXPECT_EQ(items(item.menu()), (QStringList{"Kestrow: offline (off)", "-", "Open Kestrow…", "Quit Kestrow"}));

    // Connecting reaches the status item through the host model.
    app().core().setServerURL(signaling_.url());
    app().core().setAccessKey(accessKey);
    // The address and the key are set first, because connecting uses them.
    app().core().connect();
    ASSERT_TRUE(waitOnline());
    // Being online and the icon's change are separate steps, so the icon gets its own wait before
    // the menu is compared.
    ASSERT_TRUE(waitFor([&] { return item.symbolName() == QStringLiteral("display"); }));
    EXPECT_EQ(items(item.menu()),
              (QStringList{"Kestrow: this computer can be reached (off)", "-", "Open Kestrow…", "Quit Kestrow"}));
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    // An icon has a valid geometry once the tray has taken it in. The menu is later opened at that
    // geometry, so this also prepares the popup below.
    EXPECT_TRUE(waitFor([&] { return item.icon()->isVisible() && item.icon()->geometry().isValid(); }));

    showTab(QStringLiteral("This Computer"));
    QWidget* host = tab("This Computer");
    EXPECT_TRUE(shows(host, QStringLiteral("Other Kestrow devices can ask to connect. Nobody is connected right now.")));
    for (const QString& title : {QStringLiteral("Permissions the desktop needs to give Kestrow"), QStringLiteral("Unattended access"),
                                 QStringLiteral("Paired devices"), QStringLiteral("Startup")})
        EXPECT_TRUE(section(title)->isVisible()) << title.toStdString();
    // The test X server offers capture and input: both rows are on.
    for (const char* row : {"screenRecording", "accessibility"})
        EXPECT_TRUE(shows(host->findChild<QWidget*>(QLatin1String(row)), QStringLiteral("On"))) << row;
    // The search covers the whole tab, so neither permission row may still offer the button.
    EXPECT_EQ(button(host, QStringLiteral("Turn on…")), nullptr);
    EXPECT_FALSE(shows(host, QStringLiteral("After turning on Screen Recording, quit and reopen Kestrow.")));
    EXPECT_TRUE(shows(host, QStringLiteral("None yet. The first time a device connects you are asked to approve it here.")));

    // The password: "Set" below 8 characters stays off; afterwards "Change" and "Remove".
    auto* password = host->findChild<QLineEdit*>(QStringLiteral("unattendedPassword"));
    auto* set = host->findChild<QPushButton*>(QStringLiteral("setPassword"));
    auto* unattended = host->findChild<QCheckBox*>(QStringLiteral("unattended"));
    EXPECT_EQ(password->placeholderText(), QStringLiteral("Set a password (8 or more characters)"));
    EXPECT_FALSE(unattended->isEnabled()) << "no password yet";
    // "seven77" has 7 characters, one short of the limit. The "8" typed next is appended to it and
    // makes exactly 8, so the two steps test both sides of the boundary.
    QTest::keyClicks(password, QStringLiteral("seven77"));
    EXPECT_EQ(set->text(), QStringLiteral("Set"));
    EXPECT_FALSE(set->isEnabled());
    QTest::keyClicks(password, QStringLiteral("8"));
    ASSERT_TRUE(set->isEnabled());
    set->click();
    // The click does not have to store the password before it returns, so the model is waited for.
    // The field, the captions and the switch are then expected to have followed already.
    ASSERT_TRUE(waitFor([&] { return app().host().hasPassword(); }));
    EXPECT_TRUE(password->text().isEmpty());
    EXPECT_EQ(set->text(), QStringLiteral("Change"));
    EXPECT_EQ(password->placeholderText(), QStringLiteral("Change password"));
    EXPECT_TRUE(button(host, QStringLiteral("Remove")) != nullptr);
    // A stored password makes the switch available, where it was off above for lack of one.
    EXPECT_TRUE(unattended->isEnabled());

    acceptViewer(QStringLiteral("Ana's Laptop"));
    EXPECT_TRUE(shows(host, QStringLiteral("Ana's Laptop is connected")));
    ASSERT_NE(button(host, QStringLiteral("Disconnect")), nullptr);
    // The idle text must give way to the viewer's name; the two may not stand side by side.
    EXPECT_FALSE(shows(host, QStringLiteral("Other Kestrow devices can ask to connect. Nobody is connected right now.")));
    // The same session shows in three places: the tab, the icon's symbol and two more menu
    // entries, so a change to how sessions are reported has to reach all of them.
    EXPECT_EQ(item.symbolName(), QStringLiteral("display.2"));
    EXPECT_EQ(items(item.menu()), (QStringList{"Kestrow: this computer can be reached (off)", "Ana's Laptop is connected (off)",
                                               "Disconnect", "-", "Open Kestrow…", "Quit Kestrow"}));
    save(&window(), QStringLiteral("host-with-session-this-computer"));
    QTest::qWait(200); // the tray host repaints the new icon
    saveTray(QStringLiteral("host-with-session-tray-icon"));
    // popup() returns right away and leaves the test in control; exec() would block here until the
    // menu closed.
    item.menu()->popup(item.icon()->geometry().bottomLeft());
    ASSERT_TRUE(waitFor([&] { return item.menu()->isVisible(); }));
    QTest::qWait(100);
    save(item.menu(), QStringLiteral("host-with-session-tray-menu"));

    // "Disconnect" in the tray menu ends the session here; the menu is rebuilt without the viewer.
    QMenu* shown = item.menu();
    // Counted from 0 in the list above: 0 is the state, 1 the viewer's name, 2 "Disconnect". An
    // entry added before it moves this index.
    shown->actions().at(2)->trigger();
    shown->hide();
    EXPECT_EQ(sessionsEnded_, 1);
    EXPECT_FALSE(app().host().activeViewer().has_value());
    EXPECT_EQ(item.symbolName(), QStringLiteral("display"));
    // Six entries with a viewer, less the name and "Disconnect", leave four.
    EXPECT_EQ(items(item.menu()).size(), 4);

    // The icons as drawn for light and dark panels.
    for (const auto& [symbol, name] : {std::pair{Symbol::display, "display"}, std::pair{Symbol::displayPair, "display.2"},
                                       std::pair{Symbol::displayWarning, "display-warning"}})
        for (bool dark : {false, true}) {
            QLabel swatch;
            // A plain label does not paint its own background by default; here the panel colour
            // has to be part of the picture, since the icon is judged against it.
            swatch.setAutoFillBackground(true);
            swatch.setStyleSheet(dark ? QStringLiteral("background: #2b2b2b;") : QStringLiteral("background: #ececec;"));
            swatch.setPixmap(trayIcon(symbol, dark).pixmap(48));
            // The label is never shown or laid out, so it must be fitted to its pixmap by hand or
            // the picture would have the default widget size.
            swatch.adjustSize();
            // Three symbols on two backgrounds give six pictures, for example
            // "tray-icon-display.2-dark".
            save(&swatch, QStringLiteral("tray-icon-%1-%2").arg(QLatin1String(name), dark ? "dark" : "light"));
        }

    // Control off: the status item goes.
    allowSwitch()->click();
    // The switch works both ways: the icon made by the first click is gone after this one, while
    // `item` itself can still be asked.
    EXPECT_EQ(item.icon(), nullptr);
    EXPECT_TRUE(shows(host, offText));
}

TEST_F(ShellTabs, PairedDevicesAreListedAndRemoved)
{
    // 2026-12-23 12:00 UTC, counted from 2001-01-01.
    const double added = 1'798'027'200.0 - pairedEpoch;
    const DeviceIdentity ana = DeviceIdentity::generate(), ben = DeviceIdentity::generate();
    // Written to the store before launch(), because the program has to find the list when it
    // starts. Each key is stored as Base64 text beside the id that belongs to it.
    SecretStore{suite, true}.set(QStringLiteral("paired"),
                                 encodePairedList({{ana.id(), QString::fromLatin1(ana.pub().toBase64()), "Ana's Laptop", added},
                                                   {ben.id(), QString::fromLatin1(ben.pub().toBase64()), "Ben's iMac", added}}));
    // With control off the tab shows little more than the switch, so the list would not be there
    // to look at.
    preferenceSuite(suite)->setValue(QStringLiteral("allowControl"), true);
    launch();
    showTab(QStringLiteral("This Computer"));
    QWidget* host = tab("This Computer");
    EXPECT_FALSE(shows(host, QStringLiteral("None yet. The first time a device connects you are asked to approve it here.")));
    // A row is named after the device's id and not its position or name, so it can be found
    // whatever the order.
    QWidget* anaRow = host->findChild<QWidget*>(QStringLiteral("paired-") + ana.id());
    ASSERT_NE(anaRow, nullptr);
    EXPECT_TRUE(shows(anaRow, QStringLiteral("Ana's Laptop")));
    // Noon UTC is still Dec 23 in zones from UTC-12 to UTC+11, so the text holds there whether the
    // date is shown in local time or in UTC.
    EXPECT_TRUE(shows(anaRow, QStringLiteral("ID ") + ana.id() + QStringLiteral(" · added Dec 23, 2026")));
    save(&window(), QStringLiteral("host-paired-devices"));

    // The button is looked for inside Ana's row, as Ben's row has one of its own.
    button(anaRow, QStringLiteral("Remove"))->click();
    ASSERT_EQ(app().host().paired().size(), 1);
    // The size alone would not show which device went; this proves that the clicked row's device
    // was removed and the other kept.
    EXPECT_EQ(app().host().paired().front().id, ben.id());
    EXPECT_FALSE(shows(host, QStringLiteral("Ana's Laptop")));
    EXPECT_TRUE(waitFor([&] { return shows(host, QStringLiteral("Ben's iMac")); }));
}

TEST_F(ShellTabs, PermissionsThatAreMissingOfferTurnOn)
{
    preferenceSuite(suite)->setValue(QStringLiteral("allowControl"), true);
    launch();
    showTab(QStringLiteral("This Computer"));
    QWidget* host = tab("This Computer");
    // Hides the file's constant of the same name: within this test `hint` is the advice to reopen,
    // not the text about computers showing up.
    const QString hint = QStringLiteral("After turning on Screen Recording, quit and reopen Kestrow.");
    {
        // An X server that is not there grants neither capture nor input.
        ScopedEnv gone("DISPLAY", QByteArray(":1999"));
        // Qt connected to its display at the start, so the window stays usable; the changed
        // DISPLAY counts for connections opened from now on. The refresh must happen inside this
        // block, as the old value returns at its end.
        app().host().refreshPermissions();
        for (const char* row : {"screenRecording", "accessibility"}) {
            QWidget* widget = host->findChild<QWidget*>(QLatin1String(row));
            EXPECT_NE(button(widget, QStringLiteral("Turn on…")), nullptr) << row;
            // Asked of the row and not of the tab, so one row's "On" cannot hide the other's.
            EXPECT_FALSE(shows(widget, QStringLiteral("On"))) << row;
        }
        EXPECT_TRUE(shows(host, hint));
        save(&window(), QStringLiteral("host-permissions-missing"));
    }
    // "Turn on…" looks again: with the display back, each row turns on.
    for (const char* row : {"screenRecording", "accessibility"}) {
        {
            ScopedEnv gone("DISPLAY", QByteArray(":1999"));
            // Each round has to take the permissions away again, because the click in the round
            // before turned both of them on.
            app().host().refreshPermissions();
        }
        // Looked up after the refresh, since the button is not offered while the permission is
        // given.
        QAbstractButton* turnOn = button(host->findChild<QWidget*>(QLatin1String(row)), QStringLiteral("Turn on…"));
        ASSERT_NE(turnOn, nullptr) << row;
        // The inner block has ended and DISPLAY is back, so this click looks at a server that does
        // answer.
        turnOn->click();
        // One click has to settle both permissions, whichever row it came from; the check below
        // that no "Turn on…" is left in the tab relies on that.
        EXPECT_TRUE(app().host().screenOK() && app().host().accessOK()) << row;
        EXPECT_EQ(button(host, QStringLiteral("Turn on…")), nullptr) << row;
        EXPECT_FALSE(shows(host, hint)) << row;
    }
}

// In a Wayland session the rows say where each permission is given; the X11 texts come back
// with the X session.
TEST_F(ShellTabs, OnWaylandThePermissionsSayWhereToApproveThem)
{
    preferenceSuite(suite)->setValue(QStringLiteral("allowControl"), true);
    launch();
    showTab(QStringLiteral("This Computer"));
    QWidget* host = tab("This Computer");
    QWidget* screen = host->findChild<QWidget*>(QStringLiteral("screenRecording"));
    QWidget* access = host->findChild<QWidget*>(QStringLiteral("accessibility"));
    const QString x11Hint = QStringLiteral("After turning on Screen Recording, quit and reopen Kestrow.");
    const QString waylandHint = QStringLiteral("Sharing is approved in the desktop's screen-sharing dialog when someone "
                                               "connects. If it was declined there, click Turn on… to be asked again.");
    {
        // A Wayland session without its compositor: nothing is granted, and no remote control is offered.
        ScopedEnv wayland("WAYLAND_DISPLAY", QByteArray("kestrow-test-absent"));
        ScopedEnv type("XDG_SESSION_TYPE", QByteArray("wayland"));
        // Both variables are in place before the refresh, which is when the kind of session is
        // worked out again; no restart is needed.
        app().host().refreshPermissions();
        // Stops the test if the session is not taken for Wayland, since the texts that follow
        // would then be compared for the wrong case.
        ASSERT_EQ(app().host().permissionSource(), platform::PermissionSource::compositor);
        EXPECT_TRUE(shows(host, waylandHint));
        EXPECT_FALSE(shows(host, x11Hint));
        EXPECT_TRUE(shows(host, QStringLiteral("This desktop offers no remote control. Desktops built on wlroots, such as "
                                               "sway, offer it through their virtual pointer and keyboard.")));
        // The result is used unchecked: nothing is granted in this block, so both rows must offer
        // their button.
        EXPECT_EQ(button(screen, QStringLiteral("Turn on…"))->toolTip(),
                  QStringLiteral("Kestrow asks for the screen through the desktop's screen-sharing dialog."));
        EXPECT_EQ(button(access, QStringLiteral("Turn on…"))->toolTip(),
                  QStringLiteral("Kestrow types and clicks through the compositor's virtual pointer and keyboard."));
        save(&window(), QStringLiteral("host-permissions-wayland"));
    }
    {
        // Back under X, with the X server gone: the X11 texts as they were.
        ScopedEnv gone("DISPLAY", QByteArray(":1999"));
        // The Wayland variables were restored when the block above ended. The X server is made
        // unreachable so that both permissions are missing; with it there, the rows would read
        // "On" and have no button whose tooltip could be compared.
        app().host().refreshPermissions();
        EXPECT_EQ(app().host().permissionSource(), platform::PermissionSource::x11);
        EXPECT_TRUE(shows(host, x11Hint));
        // The two hints exclude each other, so going back has to remove the Wayland one as well as
        // show the other.
        EXPECT_FALSE(shows(host, waylandHint));
        EXPECT_EQ(button(screen, QStringLiteral("Turn on…"))->toolTip(),
                  QStringLiteral("Kestrow reads the screen through the X server's MIT-SHM and DAMAGE extensions."));
        EXPECT_EQ(button(access, QStringLiteral("Turn on…"))->toolTip(),
                  QStringLiteral("Kestrow types and clicks through the X server's XTEST extension."));
    }
}

TEST_F(ShellTabs, TheUpdaterWaitsForSessionsBothWaysAndEndsAHostedOneWhenItRestarts)
{
    configure();
    launch();
    ASSERT_TRUE(waitOnline());
    Updater& updater = *app().updater();
    // The starting point for both halves: online without a session is not busy, so the later
    // changes come from the sessions.
    EXPECT_FALSE(updater.isBusy());
    EXPECT_TRUE(updater.windowVisible());

    acceptViewer(QStringLiteral("Ana's Laptop"));
    EXPECT_TRUE(updater.isBusy()) << "someone is connected to this computer";
    // Called directly, without an update being installed, to see what the updater does just before
    // it restarts the program.
    updater.willRestart();
    EXPECT_EQ(sessionsEnded_, 1);
    EXPECT_FALSE(app().host().activeViewer().has_value());
    // The ended session must no longer hold the updater back, or the restart would wait for
    // something already gone.
    EXPECT_FALSE(updater.isBusy());

    const DeviceIdentity attic = DeviceIdentity::generate();
    announce({{attic, QStringLiteral("Attic")}});
    // The device list is filled from the network, and indexing it below needs the one entry to be
    // there.
    ASSERT_TRUE(waitFor([&] { return app().viewer().devices().size() == 1; }));
    app().viewer().open(app().viewer().devices()[0]);
    // Opening is enough to count as busy, before Attic has answered anything.
    EXPECT_TRUE(updater.isBusy()) << "this computer is connected to another";
    window().close();
    // Follows the window itself: it was true while the window was shown and changes as soon as it
    // closes, with the program still running.
    EXPECT_FALSE(updater.windowVisible());
}

TEST_F(ShellTabs, UpdateAvailableAndFailed)
{
    configure();
    launch();
    showTab(QStringLiteral("Connection"));
    QWidget* connection = tab("Connection");
    // The button and the label stay the same objects through the whole test, and only their text,
    // colour and state change, so the pointers are kept.
    auto* updateButton = connection->findChild<QPushButton*>(QStringLiteral("updateButton"));
    auto* status = connection->findChild<QLabel*>(QStringLiteral("updateStatus"));

    // A server error with an empty body stands for a feed that can be reached but gives no answer
    // to use.
    feed_.answers[QStringLiteral("latest.json")] = {500, QByteArray()};
    updateButton->click();
    // The check runs over the event loop, so the model's state is awaited and the widgets are
    // compared after it.
    ASSERT_TRUE(waitFor([&] { return app().updater()->status().kind == Updater::Status::Kind::failed; }, 20'000));
    EXPECT_EQ(updateButton->text(), QStringLiteral("Check Now"));
    // A failure must leave a way to try again, which the next click uses.
    EXPECT_TRUE(updateButton->isEnabled());
    EXPECT_EQ(status->text(), app().updater()->statusText());
    EXPECT_TRUE(status->styleSheet().contains(QStringLiteral("#ff3b30"))) << "a failure reads in red";
    save(&window(), QStringLiteral("update-failed-connection"));

    // The answer is replaced while the window stays open, so the second check has to ask the feed
    // anew and recover from the failure.
    feed_.answers[QStringLiteral("latest.json")] = {200, feedBody(QStringLiteral("101"), QStringLiteral("K.zip"), QString(64, 'a'))};
    updateButton->click();
    ASSERT_TRUE(waitFor([&] { return app().updater()->status().kind == Updater::Status::Kind::available; }, 20'000));
    // The same button now means something else: its caption tells whether a click checks or
    // installs.
    EXPECT_EQ(updateButton->text(), QStringLiteral("Install Update"));
    EXPECT_TRUE(updateButton->isEnabled());
    EXPECT_EQ(status->text(), QStringLiteral("Build 101 is available."));
    // The red of the failure before has to be cleared, since the label is reused.
    EXPECT_FALSE(status->styleSheet().contains(QStringLiteral("#ff3b30")));
    save(&window(), QStringLiteral("update-available-connection"));

    // While it downloads and installs, nothing else can be asked of it.
    updateButton->click();
    // Read straight after the click, without waiting for events, so this is the state at the start
    // of the installation, and its outcome plays no part. The caption is back to "Check Now", but
    // the button is off, so no second request can be made meanwhile.
    EXPECT_FALSE(updateButton->isEnabled());
    EXPECT_EQ(updateButton->text(), QStringLiteral("Check Now"));
}

} // namespace
