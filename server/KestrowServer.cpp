#include "KestrowServer.h"

#include "core/Log.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#include <sys/resource.h>

namespace kestrow::server {

KestrowServer::KestrowServer(const ServerConfig& config)
    : config_(config)
{
}

KestrowServer::~KestrowServer() = default;

std::unique_ptr<KestrowServer> KestrowServer::start(const ServerConfig& config, QString* error)
{
    std::optional<QSslConfiguration> tls;
    if (config.tls()) {
        tls = loadTls(config.tlsCertificate, config.tlsPrivateKey, error);
        if (!tls)
            return nullptr;
    }
    std::unique_ptr<KestrowServer> server(new KestrowServer(config));
    server->store_ = openSqliteStore(config.database, error);
    if (!server->store_)
        return nullptr;
    // Nobody is connected to a server that is only starting.
    server->store_->clearOnline();
    server->admissions_ = std::make_unique<Admissions>(*server->store_, server->config_.accessKeySecret);
    server->hub_ = std::make_unique<SignalingHub>(*server->store_, *server->admissions_, server->config_);
    server->api_ = std::make_unique<AccountApi>(*server->store_, *server->hub_);
    server->http_ = std::make_unique<HttpFrontend>(*server->hub_, *server->api_);
    if (!server->http_->listen(config.listenAddress, config.listenPort, tls, error))
        return nullptr;
    klog(QStringLiteral("server: listening on %1 port %2 (%3)")
             .arg(config.listenAddress.toString())
             .arg(server->port())
             .arg(tls ? QStringLiteral("wss and https") : QStringLiteral("ws and http")));
    return server;
}

std::optional<QSslConfiguration> loadTls(const QString& certificatePath, const QString& keyPath, QString* error)
{
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificatePath, QSsl::Pem);
    if (chain.isEmpty()) {
        if (error)
            *error = QStringLiteral("no PEM certificate in %1").arg(certificatePath);
        return std::nullopt;
    }
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(keyPath, keyFile.errorString());
        return std::nullopt;
    }
    const QByteArray pem = keyFile.readAll();
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        if (error)
            *error = QStringLiteral("no unencrypted RSA or EC private key in %1").arg(keyPath);
        return std::nullopt;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // devices prove themselves by their keys
    return tls;
}

void raiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace kestrow::server
