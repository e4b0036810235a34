/*
 * Drives a host model through connecting, authenticating and approval, and redirects standard
 * error so that tests can read the log. build() hangs hooks on the model that collect outgoing
 * messages, sessions, the prompt and a change count. Messages go in through deliver() and come out
 * through take(), which empties the list, so replies belong to one step only if earlier ones were
 * taken. The model is built on the core and is therefore dropped before it.
 */
#include "HostFixture.h"

#include "core/KestrowCrypto.h"
#include "core/Utf8.h"

#include <QFile>
#include <fcntl.h>
#include <unistd.h>

namespace kestrow::test {

StderrCapture::StderrCapture()
{
    // Without a temporary file nothing is redirected: saved_ stays -1, which the destructor
    // checks.
    if (!file_.open())
        return;
    ::fflush(stderr);
    // The flush sends earlier output to the old target, and this duplicate keeps that target open
    // for the destructor.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_.handle(), STDERR_FILENO);
}

StderrCapture::~StderrCapture()
{
    if (saved_ < 0)
        return;
    ::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
}

QString StderrCapture::text() const
{
    // A second handle reads from the start without moving the write position that file_ shares
    // with standard error.
    QFile copy(file_.fileName());
    return copy.open(QIODevice::ReadOnly) ? QString::fromUtf8(copy.readAll()) : QString();
}

void HostFixture::SetUp()
{
    home.emplace();
    // File-backed secrets in the private home, and no system bus: no keep-awake assertion.
    profile.emplace("KESTROW_PROFILE", QByteArray("hosttest"));
    // The home must exist by now, and the environment must be set before the core is created.
    systemBus.emplace("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + QFile::encodeName(home->path()) + "/no-bus"));
    time.emplace();
    core = std::make_unique<AppCore>();
    core->setDeviceName(QStringLiteral("Studio Desk"));
    build();
}

void HostFixture::TearDown()
{
    // The clock goes last because model and core were created under it.
    host.reset();
    core.reset();
    time.reset();
}

void HostFixture::build()
{
    // The hooks belong to this one model, so restart() has to set them again through here.
    host = std::make_unique<HostModel>(*core);
    host->sendHook = [this](const QString& to, const QJsonObject& body) { sent.push_back({to, body}); };
    host->sessionFactory = [this](HostModel&, const Pending& request, const QString& sid) -> std::shared_ptr<HostSessionLink> {
        // Read at each call, so a test can switch it after the model is built.
        if (sessionsFail)
            return nullptr;
        sessions.push_back(std::make_shared<FakeSession>(request, sid));
        return sessions.back();
    };
    host->onApprovalNeeded = [this](const QString& name, const QString& code, HostModel::Answer answer) {
        prompt = Prompt{name, code, std::move(answer)};
    };
    host->onChange = [this] { ++changes; };
}

void HostFixture::restart()
{
    host.reset();
    core.reset();
    core = std::make_unique<AppCore>();
    build();
}

void HostFixture::deliver(const Viewer& from, const QJsonObject& body) { host->handle(from.id(), from.pub(), body); }

QJsonObject HostFixture::defaultConnect()
{
    return QJsonObject{{QStringLiteral("name"), QStringLiteral("Field Laptop")},
                       {QStringLiteral("caps"), QJsonArray{QStringLiteral("displays"), QStringLiteral("audio")}}};
}

std::vector<Sent> HostFixture::connect(const Viewer& from, const QString& sid, QJsonObject fields)
{
    // Set last, so these win over the caller's values. Fields passed in replace the default name
    // and caps as a whole.
    fields[QStringLiteral("t")] = QStringLiteral("connect");
    fields[QStringLiteral("sid")] = sid;
    deliver(from, fields);
    return take();
}

QJsonObject HostFixture::challenge(const Viewer& from, const QString& sid)
{
    const auto replies = connect(from, sid);
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1)
        return {};
    EXPECT_EQ(replies[0].to, from.id());
    EXPECT_EQ(replies[0].body.value(QStringLiteral("t")).toString(), QStringLiteral("challenge"));
    return replies[0].body;
}

std::vector<Sent> HostFixture::auth(const Viewer& from, const QString& sid, std::optional<QString> proofText)
{
    QJsonObject body{{QStringLiteral("t"), QStringLiteral("auth")}, {QStringLiteral("sid"), sid}};
    if (proofText)
        body[QStringLiteral("proof")] = *proofText;
    deliver(from, body);
    return take();
}

QString HostFixture::proof(const QByteArray& key, const QJsonObject& challengeBody, const Viewer& from) const
{
    const auto nonce = decodeBase64(challengeBody.value(QStringLiteral("nonce")).toString());
    // A missing nonce gives a proof over an empty one instead of ending the test run.
    return QString::fromLatin1(
        crypto::unattendedProof(key, nonce.value_or(QByteArray()), from.pub(), core->identity().pub()).toBase64());
}

void HostFixture::approve(const Viewer& from, const QString& sid)
{
    challenge(from, sid);
    auth(from, sid);
    ASSERT_TRUE(prompt.has_value());
    // The answer is called before the prompt is cleared, so a prompt seen afterwards is a new one.
    prompt->answer(true);
    prompt.reset();
    take();
}

std::vector<Sent> HostFixture::take() { return std::exchange(sent, {}); }

QString HostFixture::rejectReason(const std::vector<Sent>& replies)
{
    // The text in parentheses makes a comparison with a real reason fail readably.
    if (replies.size() != 1 || replies[0].body.value(QStringLiteral("t")) != QStringLiteral("reject"))
        return QStringLiteral("(not one reject)");
    return replies[0].body.value(QStringLiteral("reason")).toString();
}

bool HostFixture::needsDisplay()
{
    if (host->screenOK())
        return true;
    // Still returns false after the failure, so the macro leaves the test.
    if (servicesExpected())
        ADD_FAILURE() << "the test X server offers no capture";
    return false;
}

} // namespace kestrow::test
