#pragma once
// The whole server assembled from its configuration: store, admission, hub, account API and the
// listening port, all on one network loop of their own.
#include "AccountApi.h"
#include "Admission.h"
#include "HttpFrontend.h"
#include "NetworkLoop.h"
#include "ServerConfig.h"
#include "SignalingHub.h"
#include "Store.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace kestrow::server {

class KestrowServer {
public:
    // Opens the store, loads the TLS files and starts listening. Nothing on failure, with the reason.
    static std::unique_ptr<KestrowServer> start(const ServerConfig& config, QString* error);
    ~KestrowServer();

    quint16 port() const { return http_->port(); }
    // Its counts may be read from any thread; the rest belongs to the network loop.
    SignalingHub& hub() { return *hub_; }
    // Waits until the network loop has handled what was queued for it so far (tests).
    void settle() { loop_->settle(); }

private:
    explicit KestrowServer(const ServerConfig& config);

    ServerConfig config_;
    // First, so that it is stopped before anything its handlers use goes away, and destroyed last.
    std::unique_ptr<NetworkLoop> loop_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Admissions> admissions_;
    std::unique_ptr<Cluster> cluster_;
    std::unique_ptr<SignalingHub> hub_;
    std::unique_ptr<AccountApi> api_;
    std::unique_ptr<HttpFrontend> http_;
};

// Raises this process's limit of open files to the hard limit: each device holds one.
void raiseOpenFileLimit();

} // namespace kestrow::server
