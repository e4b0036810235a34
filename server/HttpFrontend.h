#pragma once
// The one listening port: WebSocket upgrades at /ws go to the signaling hub, POST /api/enroll and
// /api/unenroll to the account API; anything else is answered 404. TLS when configured. Every
// socket lives on the network loop.
#include "AccountApi.h"
#include "NetworkLoop.h"
#include "SignalingHub.h"

#include "core/Clock.h"

#include <QHostAddress>

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>

namespace kestrow::server {

class HttpFrontend {
public:
    HttpFrontend(NetworkLoop& loop, SignalingHub& hub, AccountApi& api);
    ~HttpFrontend();

    // Opens the port (before the loop runs); `tls` must outlive this object.
    bool listen(const QHostAddress& address, quint16 port, boost::asio::ssl::context* tls, QString* error);
    quint16 port() const { return port_; }

    // The largest API request read: a larger one never completes, and is dropped with the stalled ones.
    static constexpr std::uint64_t maxRequestBytes = 1 << 20;
    // How long a connection may stay before it becomes a WebSocket (API calls take well under
    // this), and how long its TLS handshake may take.
    static constexpr std::int64_t httpTimeoutMs = 60'000;
    static constexpr std::int64_t handshakeTimeoutMs = 10'000;

    struct Shared;

private:
    NetworkLoop& loop_;
    std::shared_ptr<Shared> shared_;
    quint16 port_ = 0;
    Timer sweepTimer_;
};

} // namespace kestrow::server
