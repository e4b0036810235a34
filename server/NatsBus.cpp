/*
 * Wraps the NATS C library in an object that owns one connection and its subscriptions. connect()
 * prepares the options and opens the connection; subscribe() then registers handlers, which the
 * library calls on its own thread with a copy of each message's bytes. The library keeps raw
 * pointers to the bus and to each subscription, so both live on the heap at fixed addresses.
 * Teardown ends the subscriptions while the connection is still open.
 */
#include "NatsBus.h"

#include "core/Log.h"

#include <nats/nats.h>

#include <chrono>
#include <future>

namespace kestrow::server {

struct NatsBus::Subscription {
    Handler handler;
    natsSubscription* subscription = nullptr;
    // Set once the library will not call the handler again.
    std::promise<void> completed;
    // Must not run from within its own handler, since it waits for the delivery in progress to
    // end. If unsubscribing fails, no completion is to be expected and the wait is skipped.
    ~Subscription()
    {
        if (!subscription)
            return;
        // A delivery may be running on the library's thread: it must end before the handler goes.
        if (natsSubscription_Unsubscribe(subscription) == NATS_OK)
            completed.get_future().wait_for(std::chrono::seconds(5));
        natsSubscription_Destroy(subscription);
    }
};

namespace {

struct OptionsDeleter {
    void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};

QString describe(natsStatus s) { return QString::fromUtf8(natsStatus_GetText(s)); }

} // namespace

NatsBus::~NatsBus()
{
    // Before the close: on a closed connection unsubscribing fails, and the destructors would not
    // wait for running deliveries.
    subscriptions_.clear();
    if (connection_) {
        natsConnection_Close(connection_);
        natsConnection_Destroy(connection_);
    }
}

std::unique_ptr<NatsBus> NatsBus::connect(const QString& urls, const QString& name, std::function<void()> reconnected,
                                          QString* error)
{
    std::unique_ptr<NatsBus> bus(new NatsBus);
    // Set before connecting, because the library's thread may read it as soon as a connection
    // exists.
    bus->reconnected_ = std::move(reconnected);
    natsOptions* raw = nullptr;
    // Each step below runs only while `s` is still NATS_OK, so the first failure skips the rest
    // and is the one reported.
    natsStatus s = natsOptions_Create(&raw);
    std::unique_ptr<natsOptions, OptionsDeleter> options(raw);
    const QByteArray urlText = urls.toUtf8();
    const QByteArray nameText = name.toUtf8();
    if (s == NATS_OK)
        s = natsOptions_SetURL(raw, urlText.constData());
    if (s == NATS_OK)
        s = natsOptions_SetName(raw, nameText.constData());
    // A server of the cluster keeps trying for as long as it runs.
    if (s == NATS_OK)
        s = natsOptions_SetMaxReconnect(raw, -1);
    // In milliseconds: the pause between attempts to reach a server again.
    if (s == NATS_OK)
        s = natsOptions_SetReconnectWait(raw, 500);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectedCB(
            raw, [](natsConnection*, void* closure) {
                auto* self = static_cast<NatsBus*>(closure);
                klog(QStringLiteral("server: connected to NATS again"));
                if (self->reconnected_)
                    self->reconnected_();
            },
            bus.get());
    if (s == NATS_OK)
        s = natsOptions_SetDisconnectedCB(
            raw, [](natsConnection*, void*) { klog(QStringLiteral("server: lost the connection to NATS")); }, nullptr);
    if (s == NATS_OK)
        s = natsConnection_Connect(&bus->connection_, raw);
    if (s != NATS_OK) {
        if (error)
            *error = QStringLiteral("cannot connect to NATS at %1: %2").arg(urls, describe(s));
        return nullptr;
    }
    return bus;
}

bool NatsBus::subscribe(const QString& subject, Handler handler)
{
    auto sub = std::make_unique<Subscription>();
    // In place before subscribing, because the first message may arrive before
    // natsConnection_Subscribe returns.
    sub->handler = std::move(handler);
    const natsStatus s = natsConnection_Subscribe(
        &sub->subscription, connection_, subject.toUtf8().constData(),
        [](natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
            auto* self = static_cast<Subscription*>(closure);
            QByteArray data(natsMsg_GetData(message), natsMsg_GetDataLength(message));
            // The callback owns the message; its bytes were copied above, so it can go before the
            // handler runs.
            natsMsg_Destroy(message);
            self->handler(std::move(data));
        },
        sub.get());
    if (s != NATS_OK) {
        klog(QStringLiteral("server: cannot subscribe to %1 on NATS: %2").arg(subject, describe(s)));
        return false;
    }
    // Called after the last delivery has ended; this is what the destructor waits for.
    natsSubscription_SetOnCompleteCB(
        sub->subscription, [](void* closure) { static_cast<Subscription*>(closure)->completed.set_value(); }, sub.get());
    // Relayed messages come in bursts: a slow moment must not drop them.
    natsSubscription_SetPendingLimits(sub->subscription, -1, 256 * 1024 * 1024);
    // Kept until the bus is destroyed. The vector may move its pointers as it grows, but the
    // Subscription the library points to stays where it is.
    subscriptions_.push_back(std::move(sub));
    return true;
}

void NatsBus::publish(const QString& subject, const QByteArray& data)
{
    const natsStatus s =
        natsConnection_Publish(connection_, subject.toUtf8().constData(), data.constData(), int(data.size()));
    // Logged once until publishing works again: during an outage every relay would fail.
    if (s != NATS_OK && !publishFailing_)
        klog(QStringLiteral("server: cannot publish on NATS: %1").arg(describe(s)));
    // For the results fail, fail, success, fail, the first and the last failure are logged.
    publishFailing_ = s != NATS_OK;
}

} // namespace kestrow::server
