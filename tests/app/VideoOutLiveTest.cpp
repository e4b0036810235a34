// A viewer session playing out of simulated cards through the program's Video Out menu and its
// card layer: a live link from a scripted host with two displays, the menu's items and states,
// the picture and sound on the card, the counters logged, the output kept across a reconnect, a
// dead output reported and brought back from the remembered choice when the track returns (not
// while another window plays there), stopping, and closing the window. Runs
// in a network namespace of its own (the link needs an address other than loopback).
#include "CardRecording.h"
#include "CardpipeRun.h"
#include "LiveHost.h"

#include "app/CardVideoOut.h"
#include "app/MainMenu.h"
#include "card/SessionCard.h"
#include "core/KestrowEnv.h"
#include "viewer/ViewerWindow.h"

#include <QMenu>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVariantMap>

#include <csignal>

namespace kestrow::test {
namespace {

using namespace std::chrono_literals;
using Phase = ViewerSession::Phase;

QStringList items(const QMenu* menu)
{
    QStringList titles;
    for (const QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            titles << QStringLiteral("-");
            continue;
        }
        titles << action->text() + (action->isEnabled() ? "" : " (off)") + (action->isChecked() ? " (on)" : "");
    }
    return titles;
}

// Whether the card showed the host's second display (480 × 240 of luma 120) fitted into 1080p:
// full width, grey, with black bands of 60 rows above and below.
bool showedSecondDisplay(const QString& dir)
{
    const auto recording = CardRecording::read(dir);
    if (!recording)
        return false;
    const auto pixel = [](const QByteArray& picture, int x, int y) {
        return reinterpret_cast<const std::uint8_t*>(picture.constData()) + (std::size_t(y) * 1920 + x) * 4;
    };
    const auto near = [](const std::uint8_t* bgra, int value) {
        return std::abs(bgra[0] - value) <= 8 && std::abs(bgra[1] - value) <= 8 && std::abs(bgra[2] - value) <= 8;
    };
    for (const ShownFrame& frame : recording->frames) {
        if (frame.picture == u"-")
            continue;
        const QByteArray picture = readFile(dir + "/" + frame.picture);
        if (picture.size() == 1920 * 1080 * 4 && near(pixel(picture, 960, 540), 121) && near(pixel(picture, 2, 540), 121)
            && near(pixel(picture, 960, 20), 0) && near(pixel(picture, 960, 1075), 0))
            return true;
    }
    return false;
}

class VideoOutLive : public LiveViewerFixture {
protected:
    VideoOutLive() : LiveViewerFixture(2) {}
    void SetUp() override
    {
        LiveViewerFixture::SetUp();
        standardDefaults()->setValue("cardMode", "1080p2997");
        model->alert = [this](QWidget*, const QString& message, const QString& text) { alerts << message + ": " + text; };
        menu = std::make_unique<MainMenu>([this]() -> ViewerModel& { return *model; }, videoOut);
        menu->alert = [this](const QString& message, const QString& text) { alerts << message + ": " + text; };
    }
    void TearDown() override
    {
        menu.reset();
        LiveViewerFixture::TearDown();
    }
    QStringList opened()
    {
        menu->rebuildVideoOut(&videoOutMenu);
        return items(&videoOutMenu);
    }
    QMenu* submenu(int row) const { return videoOutMenu.actions().at(row)->menu(); }
    QString memoryKey() const { return "cardOut." + host->identity.id(); }
    // The host ends the session; the viewer comes back on a new link with both pictures.
    // `whileDown` runs once the old link is gone.
    void reconnect(const std::function<void()>& whileDown = {})
    {
        reply(QJsonObject{{"t", "bye"}});
        ASSERT_TRUE(reaches(Phase::reconnecting));
        if (whileDown)
            whileDown();
        live->end();
        tick(1s);
        goLive();
        ASSERT_TRUE(waitFor([&] { return session().pictures() == QList<int>{0, 1}; }, 20000));
    }
    SessionCard& card() { return session().card(); }

    QTemporaryDir recordA;
    QTemporaryDir recordB;
    CardBench bench{"[{\"name\": \"Sim A\", \"modes\": [\"1080p2997\", \"720p50\", \"2160p2398\"], \"record\": \""
                    + recordA.path().toUtf8() + "\"}, {\"name\": \"Sim B\", \"modes\": [\"1080p2997\"], \"record\": \""
                    + recordB.path().toUtf8() + "\", \"pictureLimit\": 400}]"};
    ScopedEnv helper{"KESTROW_CARDPIPE", cardpipePath().toUtf8()};
    ScopedEnv simulation{"KESTROW_CARD_SIMULATION", bench.descriptionPath().toUtf8()};
    CardVideoOut videoOut{[this]() -> ViewerModel& { return *model; }};
    std::unique_ptr<MainMenu> menu;
    QMenu videoOutMenu;
    QStringList alerts;
};

TEST_F(VideoOutLive, PlaysADisplayOutOfACardAndBringsItBack)
{
    goOnline();
    open();
    goLive();
    ASSERT_TRUE(waitFor([&] { return session().pictures() == QList<int>{0, 1}; }, 20000));

    // Both pictures, each with both cards; the formats the cards offer; nothing playing yet.
    EXPECT_EQ(opened(), (QStringList{"Studio Desk · Display 1", "Studio Desk · Display 2", "-", "Format",
                                     "Sound offset: +100 ms (off)", "Sound Later (+50 ms)", "Sound Earlier (−50 ms)", "-",
                                     "Stop Blackmagic Output (off)"}));
    EXPECT_EQ(items(submenu(0)), (QStringList{"Sim A", "Sim B"}));
    EXPECT_EQ(items(submenu(3)), (QStringList{"1080p 29.97 (on)", "2160p 23.98"}));

    // The second display out of the second card: remembered for this host, checked in the menu.
    submenu(1)->actions().at(1)->trigger();
    ASSERT_TRUE(alerts.isEmpty()) << alerts.join(" / ").toStdString();
    ASSERT_NE(card().card(), nullptr);
    EXPECT_EQ(card().cardDisplay(), 1);
    EXPECT_EQ(card().card()->device(), 1);
    EXPECT_EQ(card().card()->mode(), "1080p2997");
    EXPECT_EQ(standardDefaults()->value(memoryKey()).toMap(),
              (QVariantMap{{"display", 1}, {"device", "Sim B"}, {"mode", "1080p2997"}}));
    const QStringList playing = opened();
    EXPECT_EQ(playing.at(1), "Studio Desk · Display 2 (on)");
    EXPECT_EQ(playing.last(), "Stop Blackmagic Output");
    EXPECT_EQ(items(submenu(0)), (QStringList{"Sim A", "Sim B"}));
    EXPECT_EQ(items(submenu(1)), (QStringList{"Sim A", "Sim B (on)"}));

    // The picture arrives fitted on the card; the session's sound goes there too.
    ASSERT_TRUE(waitFor([&] { return showedSecondDisplay(recordB.path()); }, 20000));
    for (int i = 0; i < 200 && card().card()->audioBlocks() == 0; ++i) {
        live->peer->sendAudio(QByteArray(4, '\0') + QByteArray(1, char(0x08)));
        waitFor([&] { return card().card()->audioBlocks() > 0; }, 50);
    }
    EXPECT_GT(card().card()->audioBlocks(), 0);

    // Every 10 seconds of pings the output's counters are logged.
    {
        StderrCapture log;
        // A second at a time with the link's traffic in between, so the link never looks silent.
        for (int i = 0; i < 10; ++i) {
            tick(1s);
            waitFor([] { return false; }, 100);
        }
        EXPECT_TRUE(waitFor([&] {
            return log.logLines().filter(QRegularExpression("^card: Sim B 1080p2997 display 2 sent=[1-9]")).size() == 1;
        })) << log.logLines().join(" / ").toStdString();
    }

    // A reconnect: the same program keeps running and is fed from the new track.
    const int pid = card().card()->processId();
    long sent = 0;
    reconnect([&] {
        card().card()->drain();
        sent = card().card()->framesSent();
    });
    ASSERT_NE(card().card(), nullptr);
    EXPECT_EQ(card().card()->processId(), pid);
    EXPECT_TRUE(waitFor([&] { return card().card()->framesSent() > sent + 3; }, 20000));

    // The program dies: the user is told, the output is dropped, the choice stays remembered.
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !alerts.isEmpty(); }));
    EXPECT_EQ(alerts, (QStringList{"Blackmagic output: The Blackmagic output stopped."}));
    EXPECT_EQ(card().card(), nullptr);
    EXPECT_EQ(card().cardDisplay(), -1);
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }));
    EXPECT_EQ(opened().at(1), "Studio Desk · Display 2");
    EXPECT_TRUE(standardDefaults()->contains(memoryKey()));

    // While another window plays on the remembered output, the track's return does not take it over.
    const DeviceIdentity attic = DeviceIdentity::generate();
    model->open(DeviceInfo{attic.id(), "Attic", attic.pub()});
    ASSERT_EQ(videoOut.startCard(attic.id(), 0, VideoOut::Card{1, "Sim B", {"1080p2997"}}, "1080p2997"), std::nullopt);
    reconnect();
    EXPECT_EQ(card().card(), nullptr);
    EXPECT_NE(model->sessions().at(attic.id())->card().card(), nullptr);
    videoOut.stopCard(attic.id());

    // Once it is free, the display's returning track starts the remembered output again.
    {
        StderrCapture log;
        reconnect();
        ASSERT_TRUE(waitFor([&] { return card().card() && card().card()->isReady(); }, 20000));
        EXPECT_TRUE(log.logLines().contains("card: restoring Sim B for display 2")) << log.logLines().join(" / ").toStdString();
    }
    EXPECT_NE(card().card()->processId(), pid);
    EXPECT_EQ(card().cardDisplay(), 1);
    EXPECT_TRUE(waitFor([&] { return card().card()->framesSent() > 3; }, 20000));
    opened();
    EXPECT_EQ(items(submenu(1)), (QStringList{"Sim A", "Sim B (on)"}));

    // Stopping from the menu: the program ends and the host's choice is forgotten.
    const int restored = card().card()->processId();
    videoOutMenu.actions().last()->trigger();
    EXPECT_EQ(card().card(), nullptr);
    EXPECT_TRUE(waitFor([&] { return processGone(restored); }));
    EXPECT_FALSE(standardDefaults()->contains(memoryKey()));
    EXPECT_EQ(opened().last(), "Stop Blackmagic Output (off)");

    // Closing the window stops a running output.
    submenu(0)->actions().at(0)->trigger();
    ASSERT_NE(card().card(), nullptr);
    EXPECT_EQ(card().card()->device(), 0);
    const int last = card().card()->processId();
    ASSERT_TRUE(waitFor([&] { return card().card()->isReady(); }));
    session().window().close();
    EXPECT_TRUE(waitFor([&] { return processGone(last); }));
    EXPECT_FALSE(model->sessions().contains(host->identity.id()));
    EXPECT_EQ(alerts.size(), 1) << alerts.join(" / ").toStdString();
}

} // namespace
} // namespace kestrow::test
