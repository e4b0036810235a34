// Live sessions against a scripted host that answers with a real peer link: pictures of three
// displays in three windows, input, clipboard both ways without echo, pings, the host's notices,
// sound, the password stored once it worked, reconnecting, and closing. Runs in a network
// namespace of its own (ICE needs an address other than loopback).
#include "LiveHost.h"

#include "core/KestrowCrypto.h"
#include "peer/Peer.h"
#include "platform/Clipboard.h"
#include "viewer/ExtraDisplay.h"
#include "viewer/PasswordSheet.h"
#include "viewer/RemoteView.h"
#include "viewer/SoundPlayer.h"
#include "viewer/ViewerWindow.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMouseEvent>

namespace kestrow::test {
namespace {

using namespace std::chrono_literals;
using Phase = ViewerSession::Phase;

class LiveSessionTest : public LiveViewerFixture {
protected:
    LiveSessionTest() : LiveViewerFixture(3) {}
    void click(RemoteView& view, QPointF at)
    {
        QMouseEvent press(QEvent::MouseButtonPress, at, view.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &press);
    }
};

TEST_F(LiveSessionTest, ThreeDisplaysInputClipboardPingNoticesAndSound)
{
    goOnline();
    open();
    goLive();
    EXPECT_FALSE(session().window().bannerVisible());
    EXPECT_EQ(live->control.first(), (QJsonObject{{"t", "caps"}, {"localCursor", true}}));

    // Pictures of all three displays, each in its own window with its own title.
    ASSERT_TRUE(waitFor([&] { return session().pictures() == QList<int>{0, 1, 2}; }, 20000));
    ASSERT_TRUE(waitFor([&] { return session().view().videoSize() == QSizeF(320, 240); }));
    EXPECT_EQ(session().extras().at(1)->window().windowTitle(), QStringLiteral("Studio Desk · Display 2 · Kestrow"));
    EXPECT_EQ(session().extras().at(2)->window().windowTitle(), QStringLiteral("Studio Desk · Display 3 · Kestrow"));
    ASSERT_TRUE(waitFor([&] { return session().extras().at(2)->view().videoSize() == QSizeF(640, 240); }));

    // Input from an extra window names its display.
    click(session().view(), QPointF(640, 400));
    click(session().extras().at(1)->view(), QPointF(10, 10));
    ASSERT_TRUE(waitFor([&] {
        return std::count_if(live->control.begin(), live->control.end(),
                             [](const QJsonObject& m) { return m.value("t") == QJsonValue("mb"); })
               == 2;
    }));
    QList<QJsonObject> buttons;
    for (const QJsonObject& m : live->control)
        if (m.value("t") == QJsonValue("mb"))
            buttons.append(m);
    EXPECT_FALSE(buttons[0].contains("disp"));
    EXPECT_EQ(buttons[1].value("disp").toInt(), 1);

    // The host's clipboard is taken without being sent back; the viewer's own goes out.
    live->peer->send(QJsonObject{{"t", "clip"}, {"s", "from the host"}});
    ASSERT_TRUE(waitFor([] { return platform::Clipboard::shared().text() == QStringLiteral("from the host"); }));
    tick(1s);
    const qsizetype seen = live->control.size();
    const long before = platform::Clipboard::shared().changeCount();
    platform::Clipboard::shared().setText(QStringLiteral("from the viewer"));
    // The X server tells of the new owner a moment later.
    ASSERT_TRUE(waitFor([&] { return platform::Clipboard::shared().changeCount() != before; }));
    tick(500ms);
    ASSERT_TRUE(waitFor([&] { return live->gotControl("clip", int(seen)); }));
    for (const QJsonObject& m : live->control) {
        if (m.value("t") == QJsonValue("clip")) {
            EXPECT_EQ(m.value("s").toString(), QStringLiteral("from the viewer"));
        }
    }

    // A ping every 2 seconds, carrying the viewer's time.
    tick(2s);
    ASSERT_TRUE(waitFor([&] { return live->gotControl("ping"); }));

    // No control: warned at once, and again on a press only after 10 seconds.
    live->peer->send(QJsonObject{{"t", "info"}, {"w", 320}, {"h", 240}, {"name", "Studio Desk"}, {"displays", 3}, {"canControl", false}});
    ASSERT_TRUE(waitFor([&] { return !session().canControl(); }));
    EXPECT_TRUE(session().window().bannerText().startsWith(QStringLiteral("You can see Studio Desk but your mouse")));
    tick(8s);
    EXPECT_FALSE(session().window().bannerVisible());
    click(session().view(), QPointF(5, 5));
    EXPECT_FALSE(session().window().bannerVisible());
    tick(3s);
    click(session().view(), QPointF(5, 5));
    EXPECT_TRUE(session().window().bannerVisible());
    live->peer->send(QJsonObject{{"t", "info"}, {"canControl", true}});
    ASSERT_TRUE(waitFor([&] { return session().canControl(); }));
    EXPECT_FALSE(session().window().bannerVisible());

    // The host's pointer shape becomes the cursor of every view.
    QImage arrow(64, 64, QImage::Format_ARGB32);
    arrow.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    arrow.save(&buffer, "PNG");
    live->peer->send(QJsonObject{{"t", "cur"}, {"png", QString::fromLatin1(png.toBase64())}, {"w", 32}, {"h", 32},
                                 {"hx", 500}, {"hy", -5}, {"v", 2}});
    ASSERT_TRUE(waitFor([&] { return session().view().remoteCursor().has_value(); }));
    EXPECT_EQ(session().view().remoteCursor()->hotSpot(), QPoint(32, 0));
    EXPECT_TRUE(session().extras().at(2)->view().remoteCursor().has_value());

    // Sound packets reach the player.
    for (int i = 0; i < 50 && session().sound().packets() == 0; ++i) {
        live->peer->sendAudio(QByteArray(4, '\0') + QByteArray(1, char(0x08)));
        waitFor([&] { return session().sound().packets() > 0; }, 100);
    }
    EXPECT_GT(session().sound().packets(), 0);
}

TEST_F(LiveSessionTest, ATypedPasswordIsStoredOnceTheLinkWorks)
{
    const QByteArray salt(16, 's');
    goOnline();
    open();
    next("connect");
    challenge(salt);
    ASSERT_TRUE(reaches(Phase::password));
    session().passwordSheet()->field()->setText(QStringLiteral("correct horse"));
    session().passwordSheet()->choose(PasswordSheet::Answer::connect);
    goLive(salt);
    const auto stored = core->env().secrets().get(QStringLiteral("pw-") + host->identity.id());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, salt + crypto::passwordKey(QStringLiteral("correct horse"), salt));
}

TEST_F(LiveSessionTest, ByeWhileLiveReconnectsIntoTheSameWindowsAndClosingSaysBye)
{
    goOnline();
    open();
    goLive();
    ASSERT_TRUE(waitFor([&] { return session().pictures() == QList<int>{0, 1, 2}; }, 20000));
    const ExtraDisplay* second = session().extras().at(1).get();

    reply(QJsonObject{{"t", "bye"}});
    ASSERT_TRUE(reaches(Phase::reconnecting));
    EXPECT_TRUE(session().pictures().isEmpty());
    live->end();
    tick(1s);
    goLive();
    ASSERT_TRUE(waitFor([&] { return session().pictures() == QList<int>{0, 1, 2}; }, 20000));
    EXPECT_EQ(session().extras().at(1).get(), second);
    EXPECT_EQ(session().extras().size(), 2u);

    const QString sid = session().sid();
    session().window().close();
    EXPECT_EQ(next("bye").value("sid").toString(), sid);
    EXPECT_TRUE(model->sessions().empty());
}

// A link reported failed (as the ICE library does 5 s after a check it could not send) is
// followed at once by a new attempt, and that one comes up.
TEST_F(LiveSessionTest, AFailedLinkIsTriedAgainAndComesUp)
{
    goOnline();
    open();
    goLive();
    const std::shared_ptr<Peer> first = session().peer();
    ASSERT_TRUE(first && first->onState);

    const QString sid = session().sid();
    first->onState(LinkState::failed);
    EXPECT_EQ(session().phase(), Phase::connecting);
    EXPECT_NE(session().sid(), sid);
    EXPECT_EQ(session().window().bannerText(), QStringLiteral("Connecting to Studio Desk…"));
    live->end();
    goLive();
    EXPECT_NE(session().peer(), first);
    EXPECT_EQ(session().phase(), Phase::live);
    ASSERT_TRUE(waitFor([&] { return session().pictures() == QList<int>{0, 1, 2}; }, 20000));
}

} // namespace
} // namespace kestrow::test
