#pragma once
// The whole server assembled from its configuration: store, admission, hub, account API and the
// listening port.
#include "AccountApi.h"
#include "Admission.h"
#include "HttpFrontend.h"
#include "ServerConfig.h"
#include "SignalingHub.h"
#include "Store.h"

#include <QSslConfiguration>

#include <memory>
#include <optional>

namespace kestrow::server {

class KestrowServer {
public:
    // Opens the store, loads the TLS files and starts listening. Nothing on failure, with the reason.
    static std::unique_ptr<KestrowServer> start(const ServerConfig& config, QString* error);
    ~KestrowServer();

    quint16 port() const { return http_->port(); }
    SignalingHub& hub() { return *hub_; }
    Store& store() { return *store_; }

private:
    explicit KestrowServer(const ServerConfig& config);

    ServerConfig config_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Admissions> admissions_;
    std::unique_ptr<SignalingHub> hub_;
    std::unique_ptr<AccountApi> api_;
    std::unique_ptr<HttpFrontend> http_;
};

// The certificate chain and key from PEM files, as the TLS configuration of the listening port.
std::optional<QSslConfiguration> loadTls(const QString& certificatePath, const QString& keyPath, QString* error);

// Raises this process's limit of open files to the hard limit: each device holds one.
void raiseOpenFileLimit();

} // namespace kestrow::server
