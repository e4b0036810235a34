// Live sessions against a scripted host that answers with a real peer link: pictures of three
// displays in three windows, input, clipboard both ways without echo, pings, the host's notices,
// sound, the password stored once it worked, reconnecting, and closing. Runs in a network
// namespace of its own (ICE needs an address other than loopback).
#include "ViewerFixture.h"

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

#include <atomic>
#include <thread>

namespace kestrow::test {
namespace {

using namespace std::chrono_literals;
using Phase = ViewerSession::Phase;

VideoFrame flat(int width, int height, std::uint8_t y)
{
    VideoFrame frame = VideoFrame::allocate(PixelFormat::I420, width, height);
    std::fill_n(frame.mutablePlane(0), frame.strides[0] * height, y);
    std::fill_n(frame.mutablePlane(1), 2 * frame.strides[1] * ((height + 1) / 2), 128);
    return frame;
}

// The host's half of a session: answers every approval request with an offer of `displays`
// display tracks and the audio channel, and feeds them pictures from a thread of its own.
class LiveHost {
public:
    LiveHost(ScriptedHost& host, int displays) : host_(host), displays_(displays) {}
    ~LiveHost() { end(); }

    void start(const QString& sid)
    {
        end();
        sid_ = sid;
        peer = Peer::create({}, false);
        ASSERT_TRUE(peer);
        sources.clear();
        sources.push_back(peer->addScreenTrack());
        for (int i = 1; i < displays_; ++i)
            sources.push_back(peer->addDisplayTrack(QStringLiteral("screen%1").arg(i)));
        peer->addAudioChannel();
        peer->onControl = [this](const QJsonObject& m) { control.append(m); };
        peer->onState = [this](LinkState s) { states.append(s); };
        peer->onLocalCandidate = [this](const QJsonObject& c) {
            QJsonObject body = c;
            body["t"] = "ice";
            body["sid"] = sid_;
            host_.signaling.send(host_.viewerId, body);
        };
        peer->makeOffer([this](std::optional<QString> sdp) {
            if (sdp)
                host_.signaling.send(host_.viewerId, QJsonObject{{"t", "offer"}, {"sid", sid_}, {"sdp", *sdp}});
        });
        stop_ = false;
        auto sources = this->sources;
        pusher_ = std::thread([this, sources] {
            std::vector<VideoFrame> frames;
            for (std::size_t i = 0; i < sources.size(); ++i)
                frames.push_back(flat(320 + 160 * int(i), 240, std::uint8_t(60 + 60 * i)));
            while (!stop_) {
                for (std::size_t i = 0; i < sources.size(); ++i)
                    sources[i]->pushFrame(frames[i]);
                std::this_thread::sleep_for(30ms);
            }
        });
    }
    // What the viewer sent on the set-up path for this session.
    void deliver(const QJsonObject& body)
    {
        const QString t = body.value("t").toString();
        if (!peer || body.value("sid").toString() != sid_)
            return;
        if (t == u"answer")
            peer->acceptAnswer(body.value("sdp").toString());
        else if (t == u"ice")
            peer->addCandidate(body);
    }
    void end()
    {
        stop_ = true;
        if (pusher_.joinable())
            pusher_.join();
        if (peer)
            peer->close();
        peer.reset();
    }
    bool gotControl(const QString& t, int from = 0) const
    {
        for (qsizetype i = from; i < control.size(); ++i)
            if (control[i].value("t").toString() == t)
                return true;
        return false;
    }

    std::shared_ptr<Peer> peer;
    std::vector<std::shared_ptr<VideoSource>> sources;
    QList<QJsonObject> control;
    QList<LinkState> states;

private:
    ScriptedHost& host_;
    int displays_;
    QString sid_;
    std::atomic<bool> stop_{false};
    std::thread pusher_;
};

class LiveSessionTest : public ViewerFixture {
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        live = std::make_unique<LiveHost>(*host, 3);
        host->signaling.onMessage = [this](const QString&, const QByteArray&, const QJsonObject& body) {
            host->inbox.append(body);
            live->deliver(body);
        };
    }
    void TearDown() override
    {
        live.reset();
        ViewerFixture::TearDown();
    }
    // From "connect" to a connected link, through approval (or the proof, when `salt` is given).
    void goLive(std::optional<QByteArray> salt = std::nullopt)
    {
        const QString sid = next("connect").value("sid").toString();
        challenge(salt);
        ASSERT_FALSE(next("auth").isEmpty());
        live->start(sid);
        ASSERT_TRUE(reaches(Phase::live));
        ASSERT_TRUE(waitFor([&] { return live->gotControl("caps"); }));
    }
    void click(RemoteView& view, QPointF at)
    {
        QMouseEvent press(QEvent::MouseButtonPress, at, view.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &press);
    }
    // Real-time waits for the link, the manual clock for the session's own timers.
    void tick(std::chrono::milliseconds by)
    {
        time->clock.advance(by);
        QCoreApplication::processEvents();
    }

    std::unique_ptr<LiveHost> live;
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

} // namespace
} // namespace kestrow::test
