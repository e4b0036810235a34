#pragma once
// A connection to NATS: publish to a subject, and subscribe with a handler that runs on the
// library's own thread (callers post what it receives onto their loop). It reconnects by itself.
#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

struct __natsConnection;
struct __natsSubscription;

namespace kestrow::server {

class NatsBus {
public:
    using Handler = std::function<void(QByteArray)>;

    ~NatsBus();
    NatsBus(const NatsBus&) = delete;
    NatsBus& operator=(const NatsBus&) = delete;

    // `urls`: one or more NATS server URLs separated by commas. `reconnected` runs (on the
    // library's thread) after the connection came back. Nothing on failure, with the reason.
    static std::unique_ptr<NatsBus> connect(const QString& urls, const QString& name, std::function<void()> reconnected,
                                            QString* error);

    bool subscribe(const QString& subject, Handler handler);
    // From one thread at a time.
    void publish(const QString& subject, const QByteArray& data);

private:
    NatsBus() = default;

    struct Subscription;
    __natsConnection* connection_ = nullptr;
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
    std::function<void()> reconnected_;
    bool publishFailing_ = false;
};

} // namespace kestrow::server
