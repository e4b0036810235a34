#pragma once
// The server's configuration file: a JSON object. Relative paths are taken from the file's folder.
// There are no built-in secrets: the access-key secret (and the TURN secret when TURN URLs are
// given) must be in the file.
#include "IceServers.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace kestrow::server {

// Per-connection protection; the defaults suit signaling traffic with room to spare.
struct Limits {
    double messagesPerSecond = 50;
    double messageBurst = 200;
    double bytesPerSecond = 1 << 20;
    double byteBurst = 4 << 20;
    // A connection whose unsent data grows past this is closed (a reader that does not keep up).
    qint64 sendQueueBytes = 4 << 20;
    // Each change of a device's host flag sends a list to every device of its account.
    double hostChangesPerSecond = 0.5;
    double hostChangeBurst = 10;
};

struct ServerConfig {
    QHostAddress listenAddress = QHostAddress(QHostAddress::LocalHost);
    quint16 listenPort = 8443;
    QString tlsCertificate; // PEM, the server's certificate first, then its chain
    QString tlsPrivateKey;  // PEM
    QString database;  // the SQLite file, when `postgres` is empty
    QString postgres;  // a libpq connection string: the store every server of a cluster shares
    QString nats;      // NATS URL(s): servers that share one relay devices between each other
    QString serverName; // this server's name in the cluster (default: host name and process id)
    QString publicUrl; // the wss:// address written into setup files
    QByteArray accessKeySecret;
    IceConfig ice;
    Limits limits;

    bool tls() const { return !tlsCertificate.isEmpty(); }
    bool clustered() const { return !nats.isEmpty(); }

    static std::optional<ServerConfig> load(const QString& path, QString* error);
    static std::optional<ServerConfig> fromJson(const QJsonObject& json, const QString& baseFolder, QString* error);
};

// A configuration to start from, with freshly generated secrets (init-config).
QJsonObject starterConfig(const QString& database);

// The client's rule for a server address: wss://, or ws:// to this machine only.
bool acceptableServerUrl(const QString& url);

} // namespace kestrow::server
