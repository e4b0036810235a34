// Verified bodies from other devices of the account reaching the host model: "connect", "auth",
// "answer", "ice", "bye" and anything else, from a paired viewer and from a stranger, with a
// request pending. One message per line; the first byte of a line says what it is:
//   a{...}  a body from the paired viewer     b{...}  a body from a viewer never paired
//   p{...}  from the paired viewer, with the right unattended proof for its last challenge
//   y / n   the local user allows / refuses the prompt on screen
//   t       30 seconds pass
#include "FuzzSupport.h"
#include "account/AppCore.h"
#include "core/Clock.h"
#include "core/KestrowCrypto.h"
#include "core/Utf8.h"
#include "host/HostModel.h"
#include "host/HostStoreKeys.h"
#include "host/PairedDevice.h"

#include <chrono>
#include <memory>
#include <optional>

namespace {
using namespace kestrow;

// Stands in for the session: the model only routes to it.
class QuietSession final : public HostSessionLink {
public:
    QuietSession(QString viewer, QString sid) : viewer_(std::move(viewer)), sid_(std::move(sid)) {}
    QString sid() const override { return sid_; }
    QString viewerId() const override { return viewer_; }
    void begin() override {}
    void end() override {}
    bool controlOpen() const override { return true; }
    void sendInfo() override {}
    void acceptAnswer(const QString&) override {}
    void addCandidate(const QJsonObject&) override {}

private:
    QString viewer_, sid_;
};

const QString password = QStringLiteral("correct horse battery");

struct Setup {
    ManualClock clock;
    std::unique_ptr<AppCore> core; // one per input
    DeviceIdentity paired = DeviceIdentity::generate();
    DeviceIdentity stranger = DeviceIdentity::generate();
    QByteArray key; // the unattended password's key, as a paired viewer keeps it
    QByteArray hostPub;

    Setup()
    {
        Clock::setCurrent(&clock);
        core = std::make_unique<AppCore>();
        const SecretStore secrets = core->env().secrets();
        secrets.set(hoststore::kPaired,
                    encodePairedList({PairedDevice{paired.id(), QString::fromLatin1(paired.pub().toBase64()),
                                                   QStringLiteral("Field Laptop"), 800'000'000.0}}));
        HostModel model(*core);
        model.setAllowControl(true);
        model.setUnattended(true);
        model.setPassword(password);
        key = crypto::passwordKey(password, secrets.get(hoststore::kSalt).value_or(QByteArray()));
        hostPub = core->identity().pub();
        core.reset();
    }
};

Setup* setup = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start();
    setup = new Setup;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A core of its own, as the program has one: the model subscribes to it for its life.
    setup->core = std::make_unique<AppCore>();
    auto model = std::make_unique<HostModel>(*setup->core);
    HostModel& host = *model;
    std::optional<HostModel::Answer> prompt;
    QByteArray lastNonce;
    host.sendHook = [&](const QString& to, const QJsonObject& body) {
        if (to == setup->paired.id() && body.value(QStringLiteral("t")).toString() == u"challenge")
            lastNonce = decodeBase64(body.value(QStringLiteral("nonce")).toString()).value_or(QByteArray());
    };
    host.sessionFactory = [](HostModel&, const Pending& request, const QString& sid) {
        return std::make_shared<QuietSession>(request.viewerId, sid);
    };
    host.onApprovalNeeded = [&](const QString&, const QString&, HostModel::Answer answer) { prompt = std::move(answer); };

    for (const QByteArray& line : fuzz::lines(data, size)) {
        if (line.isEmpty())
            continue;
        const QJsonObject body = fuzz::object(line.mid(1));
        switch (line[0]) {
        case 'a':
            host.handle(setup->paired.id(), setup->paired.pub(), body);
            break;
        case 'b':
            host.handle(setup->stranger.id(), setup->stranger.pub(), body);
            break;
        case 'p': {
            QJsonObject withProof = body;
            const QByteArray proof =
                crypto::unattendedProof(setup->key, lastNonce, setup->paired.pub(), setup->hostPub);
            withProof[QStringLiteral("proof")] = QString::fromLatin1(proof.toBase64());
            host.handle(setup->paired.id(), setup->paired.pub(), withProof);
            break;
        }
        case 'y':
        case 'n':
            if (prompt) {
                const auto answer = std::move(*prompt);
                prompt.reset();
                answer(line[0] == 'y');
            }
            break;
        case 't':
            setup->clock.advance(std::chrono::seconds(30));
            break;
        default:
            break;
        }
        fuzz::settle();
    }
    // What is pending or locked out ends with this model; the next input starts afresh, later.
    model.reset();
    setup->core.reset();
    fuzz::settle();
    setup->clock.advance(std::chrono::minutes(11));
    return 0;
}
