/*
 * Runs a relay, the viewer's core and model, and a scripted host in one process, so that a test
 * can play the host's half of a session. SetUp leaves just the host online; a test calls
 * goOnline() for the viewer and open() for a session before it uses replies or phases. Whatever
 * the viewer sends is appended to the host's inbox, where next() consumes messages through a read
 * cursor and got() looks ahead from it without moving it.
 */
#include "ViewerFixture.h"

#include "viewer/ViewerWindow.h"

#include <QCoreApplication>

namespace kestrow::test {

using namespace std::chrono_literals;

void ViewerFixture::SetUp()
{
    // The home, profile and clock are in place before the core is built, so whatever it reads
    // while starting is the test's own.
    home.emplace();
    profile.emplace("KESTROW_PROFILE", QByteArray("viewertest"));
    time.emplace();
    relay = std::make_unique<RelayServer>();
    core = std::make_unique<AppCore>();
    core->setDeviceName(QStringLiteral("Field Laptop"));
    core->setServerURL(relay->url());
    core->setAccessKey(QStringLiteral("test-access-key-0123"));
    model = std::make_unique<ViewerModel>(*core);
    host = std::make_unique<ScriptedHost>();
    host->viewerId = core->identity().id();
    host->signaling.onMessage = [this](const QString&, const QByteArray&, const QJsonObject& body) {
        host->inbox.append(body);
    };
    host->signaling.start(QUrl(relay->url()), QStringLiteral("test-access-key-0123"));
    ASSERT_TRUE(waitFor([&] { return host->signaling.state() == SignalingClient::State::online(); }));
}

void ViewerFixture::TearDown()
{
    // The model was built on the core and goes before it, and the relay outlives both of its
    // clients. Events still queued then run while the manual clock is in force.
    model.reset();
    host.reset();
    core.reset();
    relay.reset();
    QCoreApplication::processEvents();
    time.reset();
}

void ViewerFixture::goOnline()
{
    core->connect();
    ASSERT_TRUE(waitFor([&] { return core->state() == SignalingClient::State::online(); }));
}

ViewerSession& ViewerFixture::open()
{
    model->open(host->device());
    return session();
}

QJsonObject ViewerFixture::next(const QString& t)
{
    QJsonObject found;
    waitFor([&] {
        // Messages of other types are passed over for good, and the cursor ends just behind the
        // match. If an earlier message was skipped, a later next() for its type will not find it.
        for (; host->read < host->inbox.size(); ++host->read) {
            if (host->inbox[host->read].value("t").toString() == t) {
                found = host->inbox[host->read++];
                return true;
            }
        }
        return false;
    });
    return found;
}

void ViewerFixture::settle()
{
    // A marker sent by the viewer's own client after everything else: once it is in, so is the rest.
    const qsizetype before = host->inbox.size();
    core->signaling().send(host->identity.id(), QJsonObject{{"t", "marker"}});
    waitFor([&] {
        for (qsizetype i = before; i < host->inbox.size(); ++i)
            if (host->inbox[i].value("t").toString() == u"marker")
                return true;
        return false;
    });
}

bool ViewerFixture::got(const QString& t)
{
    settle();
    for (qsizetype i = host->read; i < host->inbox.size(); ++i)
        if (host->inbox[i].value("t").toString() == t)
            return true;
    return false;
}

void ViewerFixture::reply(QJsonObject body)
{
    if (!body.contains("sid"))
        body["sid"] = session().sid();
    host->signaling.send(host->viewerId, body);
}

QJsonObject ViewerFixture::challenge(std::optional<QByteArray> salt)
{
    // The nonce is fixed and kept in the fixture, so a test can work out the answer it expects. A
    // salt sets both paired and unattended; without one both are false.
    nonce = QByteArray(24, 'n');
    QJsonObject body{{"t", "challenge"}, {"nonce", QString::fromLatin1(nonce.toBase64())}, {"paired", salt.has_value()},
                     {"unattended", salt.has_value()}, {"name", "Studio Desk"}};
    if (salt)
        body["salt"] = QString::fromLatin1(salt->toBase64());
    reply(body);
    return body;
}

bool ViewerFixture::reaches(ViewerSession::Phase phase)
{
    // The entry is checked first, because session() looks it up with at() and needs it to exist.
    return waitFor([&] { return model->sessions().contains(host->identity.id()) && session().phase() == phase; });
}

void ViewerFixture::advance(std::chrono::milliseconds by)
{
    // Twelve seconds become steps of 5, 5 and 2, with ten rounds of events after each. One large
    // jump would let timeouts expire before the traffic that prevents them had been handled.
    constexpr std::chrono::milliseconds step = 5s;
    while (by > 0ms) {
        const auto now = std::min(step, by);
        time->clock.advance(now);
        by -= now;
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
}

} // namespace kestrow::test
