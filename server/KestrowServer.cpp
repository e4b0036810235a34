/*
 * Builds the server from its configuration and takes it apart again. start() creates the parts in
 * dependency order, passing earlier ones by reference to later ones, and runs the network loop
 * only once the port is open. The destructor stops that loop first, then drops the parts that use
 * the others before the ones they use. A start() that fails halfway goes through the same
 * destructor.
 */
#include "KestrowServer.h"

#include "OpenStore.h"
#include "TlsContext.h"

#include "core/Log.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <sys/resource.h>

namespace kestrow::server {

KestrowServer::KestrowServer(const ServerConfig& config)
    : config_(config), loop_(std::make_unique<NetworkLoop>())
{
}

KestrowServer::~KestrowServer()
{
    // After a failed start() the thread was never begun, so this returns at once and the resets
    // below skip parts that were not made.
    loop_->stop();
    // Connections first: they hold sockets of the loop and report to the hub.
    http_.reset();
    api_.reset();
    // Before the hub: nothing from the bus reaches it after this.
    cluster_.reset();
    hub_.reset();
}

std::unique_ptr<KestrowServer> KestrowServer::start(const ServerConfig& config, QString* error)
{
    std::unique_ptr<KestrowServer> server(new KestrowServer(config));
    if (config.tls()) {
        server->tls_ = loadTls(config.tlsCertificate, config.tlsPrivateKey, error);
        if (!server->tls_)
            return nullptr;
    }
    server->store_ = openStore(config, error);
    if (!server->store_)
        return nullptr;
    // Nobody is connected to a server that is only starting, unless other servers share the store.
    if (!config.clustered())
        server->store_->clearOnline();
    NetworkLoop& loop = *server->loop_;
    server->admissions_ = std::make_unique<Admissions>(*server->store_, server->config_.accessKeySecret);
    if (config.clustered()) {
        // Without a configured name, host and process id keep servers on one machine apart: host
        // "alpha" and process 4242 give "alpha-4242".
        const QString name = config.serverName.isEmpty()
            ? QStringLiteral("%1-%2").arg(QSysInfo::machineHostName()).arg(QCoreApplication::applicationPid())
            : config.serverName;
        server->cluster_ = std::make_unique<Cluster>(loop, name);
        if (!server->cluster_->start(config.nats, error))
            return nullptr;
    }
    // Takes server->config_, which outlives the hub; the caller's config need not.
    server->hub_ = std::make_unique<SignalingHub>(loop, *server->store_, *server->admissions_, server->config_,
                                                  server->cluster_.get());
    server->api_ = std::make_unique<AccountApi>(loop, *server->store_, *server->hub_);
    server->http_ = std::make_unique<HttpFrontend>(loop, *server->hub_, *server->api_);
    if (!server->http_->listen(config.listenAddress, config.listenPort, server->tls_.get(), error))
        return nullptr;
    // Last, because handlers on the loop may use any of the parts: what was queued while they were
    // being built runs only from here on.
    loop.start();
    klog(QStringLiteral("server: listening on %1 port %2 (%3)")
             .arg(config.listenAddress.toString())
             .arg(server->port())
             .arg(server->tls_ ? QStringLiteral("wss and https") : QStringLiteral("ws and http")));
    return server;
}

void raiseOpenFileLimit()
{
    rlimit limit{};
    // Only the soft limit moves, which needs no privilege: soft 1024 with hard 4096 becomes 4096.
    // Failure leaves the old limit in force.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace kestrow::server
