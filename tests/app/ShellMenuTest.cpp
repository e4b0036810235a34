// The menus: the same bar on the main window and on every session window, the "Computer" menu
// rebuilt from the open sessions each time it opens, the program's "Video Out" menu over the
// cards of this computer (simulated), and the menu's choices against a stand-in card layer.
#include "CardpipeRun.h"
#include "ShellFixture.h"
#include "Waiting.h"

#include "account/AppCore.h"
#include "app/MainMenu.h"
#include "app/MainWindow.h"
#include "core/KestrowEnv.h"
#include "viewer/ViewerModel.h"
#include "viewer/ViewerSession.h"
#include "viewer/ViewerWindow.h"

#include <QMenu>
#include <QMenuBar>
#include <QSettings>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// Looks only among the window's direct children, so a menu bar nested in some inner widget is not
// mistaken for the window's own. Null when there is no bar or no such title; the tests use the
// result unchecked, so a missing menu crashes the test instead of failing an expectation.
QMenu* menuTitled(QWidget* window, const QString& title)
{
    auto* bar = window->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly);
    if (!bar)
        return nullptr;
    for (QAction* action : bar->actions())
        if (action->text() == title)
            return action->menu();
    return nullptr;
}

// Emits the signal by hand, which makes the menu rebuild its items as a real opening would,
// without showing a popup. Action pointers fetched before this call may no longer be valid after
// it, so fetch them again by position.
QStringList opened(QMenu* menu)
{
    Q_EMIT menu->aboutToShow();
    return ShellFixture::items(menu);
}

class ShellMenus : public ShellFixture {};

// Checks the static menus first, with no session open, then opens two sessions and follows the
// "Computer" menu through an update request and a closed window.
TEST_F(ShellMenus, EveryWindowHasTheSameMenusAndComputerFollowsTheSessions)
{
    configure();
    launch();
    ASSERT_TRUE(waitOnline());
    QWidget* main = &window();
    auto* bar = main->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(bar, nullptr);
    QStringList titles;
    for (QAction* action : bar->actions())
        titles << action->text();
    EXPECT_EQ(titles, (QStringList{"Kestrow", "Window", "Computer", "Video Out"}));
    EXPECT_EQ(items(menuTitled(main, "Kestrow")), (QStringList{"About Kestrow", "-", "Hide Kestrow", "Quit Kestrow"}));
    EXPECT_EQ(items(menuTitled(main, "Window")), (QStringList{"Kestrow", "Close Window", "Minimize"}));
    EXPECT_EQ(menuTitled(main, "Window")->actions().at(0)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_0));
    // With no session open the menu is not empty: it holds one disabled hint.
    EXPECT_EQ(opened(menuTitled(main, "Computer")), (QStringList{"Connect to a computer first (off)"}));
    EXPECT_EQ(opened(menuTitled(main, "Video Out")), (QStringList{"No Blackmagic output found on this computer (off)"}));

    // Zed is announced before Attic on purpose of the check below: the expected list has Attic
    // first, so it passes only if the menu sorts by name and does not keep the order of arrival.
    const DeviceIdentity zed = DeviceIdentity::generate(), attic = DeviceIdentity::generate();
    announce({{zed, QStringLiteral("Zed")}, {attic, QStringLiteral("Attic")}});
    ASSERT_TRUE(waitFor([&] { return app().viewer().devices().size() == 2; }));
    app().viewer().open(app().viewer().devices()[0]);
    app().viewer().open(app().viewer().devices()[1]);
    // Sessions are keyed by the device's id, not its name; `at` throws if opening the device did
    // not create a session.
    ViewerWindow& zedWindow = app().viewer().sessions().at(zed.id())->window();
    const QStringList both{"Update Kestrow on Attic…", "Update Kestrow on Zed…"};
    EXPECT_EQ(opened(menuTitled(main, "Computer")), both) << "sorted by name";
    EXPECT_EQ(opened(menuTitled(&zedWindow, "Computer")), both) << "a session window has the same menus";
    save(&zedWindow, QStringLiteral("session-window-with-menus"));

    // Asking a host to update: the question names it; "Update" sends the request.
    QString asked;
    // Takes the place of the question dialog and answers yes. It keeps the message and the accept
    // button's text, so the test can tell both what was asked and whether anything was asked at
    // all.
    app().menu()->confirm = [&](const QString& message, const QString&, const QString& accept) {
        asked = message + QStringLiteral(" / ") + accept;
        return true;
    };
    // Position 0 is Attic because of the sorting, which is why the banner is then looked for in
    // Attic's session window.
    menuTitled(main, "Computer")->actions().at(0)->trigger();
    EXPECT_EQ(asked, QStringLiteral("Update Kestrow on Attic? / Update"));
    EXPECT_EQ(app().viewer().sessions().at(attic.id())->window().bannerText(), QStringLiteral("Asking Attic to update Kestrow…"));

    // A closed session leaves the menu at its next opening; its stale item does nothing.
    QMenu* computer = menuTitled(main, "Computer");
    // Position 1 is Zed, the session about to be closed. The pointer is fetched before the close
    // and may be read only until the menu is opened again.
    QAction* stale = computer->actions().at(1);
    zedWindow.close();
    // The session leaves the model some time after its window closes, so the test waits for the
    // count to drop from 2 to 1.
    ASSERT_TRUE(waitFor([&] { return app().viewer().sessions().size() == 1; }));
    // Still holds the question about Attic; cleared so that an empty string afterwards proves no
    // second question was asked.
    asked.clear();
    // Calls by id what the stale item stands for, with an id that no longer has a session.
    app().menu()->updateRemote(zed.id());
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(stale->text(), QStringLiteral("Update Kestrow on Zed…")) << "until the menu opens again";
    EXPECT_EQ(opened(computer), (QStringList{"Update Kestrow on Attic…"}));
}

// The program's own card layer: what cardpipe lists here, before any session shows a picture.
TEST_F(ShellMenus, VideoOutListsTheCardsOfThisComputer)
{
    configure();
    launch();
    ASSERT_TRUE(waitOnline());
    const DeviceIdentity zed = DeviceIdentity::generate();
    announce({{zed, QStringLiteral("Zed")}});
    ASSERT_TRUE(waitFor([&] { return app().viewer().devices().size() == 1; }));
    // Opens a session that has no picture yet, so even with cards present the menu shows the hint
    // in place of displays.
    app().viewer().open(app().viewer().devices()[0]);
    QMenu* videoOut = menuTitled(&window(), "Video Out");
    const QStringList none{"No Blackmagic output found on this computer (off)"};
    // Points the program at the real helper, whose simulated cards are then chosen case by case
    // through a second variable.
    ScopedEnv helper("KESTROW_CARDPIPE", cardpipePath().toUtf8());

    struct Case {
        const char* what;
        QByteArray devices; // empty: no simulated cards and no drivers
        // The whole "Video Out" menu as expected, separators included.
        QStringList items;
        // The expected "Format" submenu; left empty where the menu has no such item, which skips
        // that check.
        QStringList formats;
    };
    // "Format" stands at position 2, after the hint and a separator; the submenu check in the loop
    // relies on that position.
    const QStringList withCards{"Connect to a computer first (off)", "-", "Format", "Sound offset: +100 ms (off)",
                                "Sound Later (+50 ms)", "Sound Earlier (−50 ms)", "-", "Stop Blackmagic Output (off)"};
    // In the last case the formats of both cards are merged: "1080p 59.94" comes first though only
    // Sim B, the later card, offers it, and 720p50 is offered by Sim A but not listed. The
    // input-only device adds nothing.
    for (const Case& c : {
             Case{"no drivers", {}, none, {}},
             Case{"no cards", "[]", none, {}},
             Case{"an input only", R"([{"name": "Capture", "output": false}])", none, {}},
             Case{"two cards", R"([{"name": "Sim A", "modes": ["1080p2997", "720p50", "2160p2398"]},
                                  {"name": "Capture", "output": false}, {"name": "Sim B", "modes": ["1080p5994"]}])",
                  withCards, {"1080p 59.94 (on)", "1080p 29.97", "2160p 23.98"}},
         }) {
        // Declared before the variable that names its description file, so the bench is still
        // there until that variable is restored.
        const CardBench bench(c.devices);
        ScopedEnv simulation("KESTROW_CARD_SIMULATION",
                             c.devices.isEmpty() ? std::nullopt : std::optional(bench.descriptionPath().toUtf8()));
        EXPECT_EQ(opened(videoOut), c.items) << c.what;
        if (!c.formats.isEmpty()) {
            EXPECT_EQ(items(videoOut->actions().at(2)->menu()), c.formats) << c.what;
        }
    }
    // Without the helper program there are no cards either.
    ScopedEnv missing("KESTROW_CARDPIPE", QByteArray("/nonexistent/cardpipe"));
    EXPECT_EQ(opened(videoOut), none);
}

// Two cards, sessions with live displays, and what each choice asks of the card layer.
class StandInVideoOut : public VideoOut {
public:
    std::vector<Card> cards() override { return cardList; }
    // The table deliberately disagrees with the cards below: 1080i5994 is offered by neither card,
    // and the first card's 2160p30 is not in the table. Both must be missing from the "Format"
    // menu.
    std::vector<std::pair<QString, QString>> formats() override
    {
        return {{"1080p5994", "1080p 59.94"}, {"1080i5994", "1080i 59.94"}, {"720p60", "720p 60"}};
    }
    std::vector<Session> sessions() override { return sessionList; }
    std::optional<QString> startCard(const QString& hostId, int display, const Card& card, const QString& mode) override
    {
        // Recorded as host, display, card, mode, with display and card counted from 0: "start
        // h-zed 1 1 1080p5994" is Zed's second display on the second card.
        calls << QStringLiteral("start %1 %2 %3 %4").arg(hostId).arg(display).arg(card.index).arg(mode);
        // The session is marked as playing even when `failure` is set, so a start that reports an
        // error still leaves a card on that host. The sound checks further down count on this.
        for (Session& s : sessionList)
            if (s.hostId == hostId) {
                s.cardDisplay = display;
                s.cardDevice = card.index;
            }
        return failure;
    }
    void stopCard(const QString& hostId) override
    {
        calls << QStringLiteral("stop ") + hostId;
        for (Session& s : sessionList)
            if (s.hostId == hostId) {
                s.cardDisplay = -1;
                s.cardDevice.reset();
            }
    }
    void retargetSound(const QString& hostId) override { calls << QStringLiteral("sound ") + hostId; }

    std::vector<Card> cardList{{0, "DeckLink Duo (1)", {"1080p5994", "720p60", "2160p30"}}, {1, "DeckLink Duo (2)", {"1080p5994"}}};
    // Zed shows two displays and Attic none, so at first only Zed has rows in the menu. A display
    // of −1 with no device means no output is running.
    std::vector<Session> sessionList{{"h-zed", "Zed", {0, 1}, -1, std::nullopt}, {"h-attic", "Attic", {}, -1, std::nullopt}};
    // Returned by each start: nothing for success, otherwise the text the menu should show in its
    // alert.
    std::optional<QString> failure;
    QStringList calls;
};

class VideoOutMenu : public ShellFixture {
protected:
    VideoOutMenu()
    {
        launch();
        menu = std::make_unique<MainMenu>([this]() -> ViewerModel& { return app().viewer(); }, cards);
        // Collects alerts as "title: text" so that a failing start opens no dialog that would
        // block the test.
        menu->alert = [this](const QString& title, const QString& text) { alerts << title + QStringLiteral(": ") + text; };
        bar = menu->attach(&host);
        videoOut = menuTitled(&host, "Video Out");
    }
    // Takes the row in the whole menu, separators counted, and works for any row with a submenu:
    // with Zed's two displays, rows 0 and 1 hold cards and row 3 holds the formats.
    QStringList displayItems(int row) { return items(videoOut->actions().at(row)->menu()); }

    // Declared before `menu`, which uses this same object, so it is destroyed after it.
    StandInVideoOut cards;
    std::unique_ptr<MainMenu> menu;
    QMainWindow host;
    QMenuBar* bar = nullptr;
    QMenu* videoOut = nullptr;
    QStringList alerts;
};

TEST_F(VideoOutMenu, CardsUnderEachDisplayFormatsAndTheSoundOffset)
{
    // Without stored values the menu falls back to +100 ms and 1080p 59.94, which the expectations
    // below assume.
    standardDefaults()->remove(QStringLiteral("cardSoundTrimMs"));
    standardDefaults()->remove(QStringLiteral("cardMode"));
    EXPECT_EQ(opened(videoOut), (QStringList{"Zed · Display 1", "Zed · Display 2", "-", "Format", "Sound offset: +100 ms (off)",
                                             "Sound Later (+50 ms)", "Sound Earlier (−50 ms)", "-",
                                             "Stop Blackmagic Output (off)"}));
    EXPECT_EQ(displayItems(1), (QStringList{"DeckLink Duo (1)", "DeckLink Duo (2)"}));
    // Only table formats that some card offers, in table order; the default is checked.
    EXPECT_EQ(displayItems(3), (QStringList{"1080p 59.94 (on)", "720p 60"}));
    // Each opening starts from scratch: no submenus left over from the last one.
    opened(videoOut);
    // Two display submenus and "Format" make 3; if the earlier opening had left its own behind,
    // there would be 6.
    EXPECT_EQ(videoOut->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly).size(), 3);

    // A card for display 2, then the same card again: off, and forgotten for that host.
    standardDefaults()->setValue(QStringLiteral("cardOut.h-zed"), QStringLiteral("remembered"));
    videoOut->actions().at(1)->menu()->actions().at(1)->trigger();
    // Taken out of the list, so the later comparison sees only what the second click caused.
    EXPECT_EQ(cards.calls.takeFirst(), QStringLiteral("start h-zed 1 1 1080p5994"));
    // Opening again is what brings the new marks into the items; the second click below then goes
    // to a rebuilt action.
    EXPECT_EQ(opened(videoOut).at(1), QStringLiteral("Zed · Display 2 (on)"));
    EXPECT_EQ(displayItems(1), (QStringList{"DeckLink Duo (1)", "DeckLink Duo (2) (on)"}));
    EXPECT_TRUE(items(videoOut).contains(QStringLiteral("Stop Blackmagic Output")));
    videoOut->actions().at(1)->menu()->actions().at(1)->trigger();
    EXPECT_EQ(cards.calls, (QStringList{"stop h-zed"}));
    EXPECT_FALSE(standardDefaults()->contains(QStringLiteral("cardOut.h-zed")));
    cards.calls.clear();

    // A card another session plays on moves: that output stops first.
    cards.sessionList[1].pictures = {0};
    menu->pickCard(QStringLiteral("h-attic"), 0, 0);
    menu->pickCard(QStringLiteral("h-zed"), 0, 0);
    // Zed's choice of card 0 stops Attic, which held it, before starting. The order matters: the
    // stop has to come before the start.
    EXPECT_EQ(cards.calls, (QStringList{"start h-attic 0 0 1080p5994", "stop h-attic", "start h-zed 0 0 1080p5994"}));
    cards.calls.clear();

    // A format choice restarts the running output in it; a failing start is reported.
    menu->pickCardMode(QStringLiteral("720p60"));
    // The change of format is one new start on the same display and card, with no stop before it.
    // Attic is not playing and gets no call.
    EXPECT_EQ(cards.calls, (QStringList{"start h-zed 0 0 720p60"}));
    cards.failure = QStringLiteral("The card is busy.");
    menu->pickCard(QStringLiteral("h-attic"), 0, 1);
    EXPECT_EQ(alerts, (QStringList{"Blackmagic output: The card is busy."}));
    // Stale targets do nothing.
    cards.calls.clear();
    // The first call names a host without a session, the second a card index beyond 0 and 1;
    // neither may reach the card layer.
    menu->pickCard(QStringLiteral("h-gone"), 0, 0);
    menu->pickCard(QStringLiteral("h-zed"), 0, 7);
    EXPECT_TRUE(cards.calls.isEmpty());

    // The sound offset: clamped to −300…900, shown with its sign, sent to running outputs.
    struct Nudge {
        int from;
        int step;
        int to;
        const char* line;
    };
    // 900 + 50 = 950 is held at 900, and −280 − 50 = −330 at −300. Zero is shown as "+0 ms", and
    // negative values use the minus sign "−", not a hyphen.
    for (const Nudge& n : {Nudge{850, 50, 900, "+900 ms"}, Nudge{900, 50, 900, "+900 ms"}, Nudge{-280, -50, -300, "−300 ms"},
                           Nudge{50, -50, 0, "+0 ms"}, Nudge{0, -50, -50, "−50 ms"}}) {
        standardDefaults()->setValue(QStringLiteral("cardSoundTrimMs"), n.from);
        cards.calls.clear();
        menu->nudgeSound(n.step);
        EXPECT_EQ(MainMenu::soundTrimMs(), n.to) << n.from;
        EXPECT_TRUE(opened(videoOut).contains(QStringLiteral("Sound offset: ") + QString::fromUtf8(n.line) + QStringLiteral(" (off)")));
        // Both sessions count as playing here. They are told even when clamping leaves the value
        // as it was, as in the step from 900 to 900.
        EXPECT_EQ(cards.calls, (QStringList{"sound h-zed", "sound h-attic"}));
    }

    // Stop: every session's output stops and none is remembered.
    standardDefaults()->setValue(QStringLiteral("cardOut.h-attic"), QStringLiteral("remembered"));
    cards.calls.clear();
    menu->stopCards();
    // Stops follow the order of the session list.
    EXPECT_EQ(cards.calls, (QStringList{"stop h-zed", "stop h-attic"}));
    EXPECT_FALSE(standardDefaults()->contains(QStringLiteral("cardOut.h-attic")));
    EXPECT_TRUE(opened(videoOut).contains(QStringLiteral("Stop Blackmagic Output (off)")));

    // Without pictures: a hint; without cards: nothing else.
    cards.sessionList[0].pictures = {};
    cards.sessionList[1].pictures = {};
    EXPECT_EQ(opened(videoOut).at(0), QStringLiteral("Connect to a computer first (off)"));
    // Missing cards outweigh missing pictures: the hint about connecting, the formats and the
    // sound items all go, leaving a single line.
    cards.cardList.clear();
    EXPECT_EQ(opened(videoOut), (QStringList{"No Blackmagic output found on this computer (off)"}));
}

} // namespace
