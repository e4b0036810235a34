/*
 * Turns a JSON configuration into a checked ServerConfig, or into an error text and nothing.
 * load() reads the file and passes its object and folder to fromJson(), which fills the fields
 * through one Reader and then tests the rules that span several fields. Reading goes on after a
 * mistake: the Reader holds the outcome, and it is looked at once, at the end.
 */
#include "ServerConfig.h"

#include "core/KestrowCrypto.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace kestrow::server {
namespace {

constexpr int minimumSecretLength = 32;

// Reads typed values and remembers whether one was wrong. It refers to the JSON object and the
// error string it is given, so both must outlive it; error may be null.
struct Reader {
    const QJsonObject& json;
    QString* error;
    bool ok = true;

    void fail(const QString& text)
    {
        // The first message stays, as later ones may just follow from it: a database given as a
        // number is reported as not being a string, and the complaint that it is missing is then
        // dropped.
        if (ok && error)
            *error = QStringLiteral("configuration: ") + text;
        ok = false;
    }

    QString string(const QString& key)
    {
        const QJsonValue v = json.value(key);
        // Null counts as not given here, while strings() and number() treat it as a mistake.
        if (v.isUndefined() || v.isNull())
            return {};
        if (!v.isString())
            fail(key + QStringLiteral(" must be a string"));
        return v.toString();
    }

    QStringList strings(const QJsonObject& from, const QString& key)
    {
        QStringList out;
        const QJsonValue v = from.value(key);
        if (v.isUndefined())
            return out;
        if (!v.isArray()) {
            fail(key + QStringLiteral(" must be a list of strings"));
            return out;
        }
        for (const QJsonValue item : v.toArray()) {
            if (!item.isString()) {
                fail(key + QStringLiteral(" must be a list of strings"));
                // One wrong item gives up the whole list, not a part of it.
                return {};
            }
            out << item.toString();
        }
        return out;
    }

    // Both bounds are allowed values. A failure also returns the fallback, so the caller carries
    // on with its default until the outcome is tested.
    double number(const QJsonObject& from, const QString& key, double fallback, double min, double max)
    {
        const QJsonValue v = from.value(key);
        if (v.isUndefined())
            return fallback;
        if (!v.isDouble() || v.toDouble() < min || v.toDouble() > max) {
            fail(QStringLiteral("%1 must be a number from %2 to %3").arg(key).arg(min).arg(max));
            return fallback;
        }
        return v.toDouble();
    }
};

QString resolve(const QString& path, const QString& base)
{
    // Empty has to stay empty: joined to the base it would become the folder itself, and a
    // certificate that was not given would count as given in tls(). A relative server.db becomes a
    // file in the base folder.
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return path;
    return QDir(base).absoluteFilePath(path);
}

// Each call draws new random data, so the two secrets in starterConfig() are independent of each
// other.
QString newSecret() { return crypto::hex(crypto::random(32)); }

} // namespace

std::optional<ServerConfig> ServerConfig::load(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("configuration: cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Malformed text yields a document without an object, so this one test catches it as well as
    // valid JSON with an array at the top.
    if (!doc.isObject()) {
        if (error)
            *error = QStringLiteral("configuration: %1 is not a JSON object (%2)").arg(path, parseError.errorString());
        return std::nullopt;
    }
    return fromJson(doc.object(), QFileInfo(path).absolutePath(), error);
}

std::optional<ServerConfig> ServerConfig::fromJson(const QJsonObject& json, const QString& baseFolder, QString* error)
{
    Reader r{json, error};
    ServerConfig c;

    const QString address = r.string(QStringLiteral("listenAddress"));
    // The test also does the work: when setAddress() succeeds, the address is stored. Without one
    // the loopback default stands.
    if (!address.isEmpty() && !c.listenAddress.setAddress(address))
        r.fail(QStringLiteral("listenAddress must be an IP address"));
    // The bounds are those of quint16, so the conversion cannot overflow; a fraction is cut off,
    // 8443.9 giving 8443.
    c.listenPort = quint16(r.number(json, QStringLiteral("listenPort"), c.listenPort, 0, 65535));
    c.tlsCertificate = resolve(r.string(QStringLiteral("tlsCertificate")), baseFolder);
    c.tlsPrivateKey = resolve(r.string(QStringLiteral("tlsPrivateKey")), baseFolder);
    c.database = resolve(r.string(QStringLiteral("database")), baseFolder);
    c.postgres = r.string(QStringLiteral("postgres"));
    c.nats = r.string(QStringLiteral("nats"));
    c.serverName = r.string(QStringLiteral("serverName"));
    c.publicUrl = r.string(QStringLiteral("publicUrl"));
    c.accessKeySecret = r.string(QStringLiteral("accessKeySecret")).toUtf8();

    // A missing section reads as an empty object, so its values keep their defaults.
    const QJsonObject ice = json.value(QStringLiteral("ice")).toObject();
    c.ice.stunUrls = r.strings(ice, QStringLiteral("stunUrls"));
    c.ice.turnUrls = r.strings(ice, QStringLiteral("turnUrls"));
    // Taken without the Reader: a missing secret is simply empty here, and the length rule below
    // reports it when there are TURN URLs.
    c.ice.turnSecret = ice.value(QStringLiteral("turnSecret")).toString().toUtf8();
    c.ice.turnCredentialSeconds = int(r.number(ice, QStringLiteral("turnCredentialSeconds"),
                                               c.ice.turnCredentialSeconds, 60, 7 * 24 * 3600));

    const QJsonObject limits = json.value(QStringLiteral("limits")).toObject();
    Limits& l = c.limits;
    l.messagesPerSecond = r.number(limits, QStringLiteral("messagesPerSecond"), l.messagesPerSecond, 1, 1e9);
    l.messageBurst = r.number(limits, QStringLiteral("messageBurst"), l.messageBurst, 1, 1e9);
    l.bytesPerSecond = r.number(limits, QStringLiteral("bytesPerSecond"), l.bytesPerSecond, 1024, 1e12);
    l.byteBurst = r.number(limits, QStringLiteral("byteBurst"), l.byteBurst, 524288, 1e12);
    // A double holds whole numbers exactly well beyond 1e12, so the way through double and back
    // loses nothing but a fraction.
    l.sendQueueBytes = qint64(r.number(limits, QStringLiteral("sendQueueBytes"), double(l.sendQueueBytes), 65536, 1e12));
    l.hostChangesPerSecond = r.number(limits, QStringLiteral("hostChangesPerSecond"), l.hostChangesPerSecond, 0.001, 1e9);
    l.hostChangeBurst = r.number(limits, QStringLiteral("hostChangeBurst"), l.hostChangeBurst, 1, 1e9);

    if (c.database.isEmpty() && c.postgres.isEmpty())
        r.fail(QStringLiteral("database (the path of the database file) is missing"));
    // The size is counted in UTF-8 bytes, since the secret was converted when it was read.
    if (c.accessKeySecret.size() < minimumSecretLength)
        r.fail(QStringLiteral("accessKeySecret must have at least %1 characters").arg(minimumSecretLength));
    if (!c.ice.turnUrls.isEmpty() && c.ice.turnSecret.size() < 16)
        r.fail(QStringLiteral("ice.turnSecret (coturn's static-auth-secret) must have at least 16 characters"));
    // True when exactly one of the two is given. tls() looks at the certificate alone and relies
    // on this pairing.
    if (c.tlsCertificate.isEmpty() != c.tlsPrivateKey.isEmpty())
        r.fail(QStringLiteral("tlsCertificate and tlsPrivateKey go together"));
    if (!c.tls() && !c.listenAddress.isLoopback())
        r.fail(QStringLiteral("without tlsCertificate and tlsPrivateKey the server listens on a loopback address "
                              "only (use a reverse proxy with TLS, or configure TLS)"));
    if (!c.publicUrl.isEmpty() && !acceptableServerUrl(c.publicUrl))
        r.fail(QStringLiteral("publicUrl must start with wss:// (ws:// only to this machine)"));
    if (!r.ok)
        return std::nullopt;
    return c;
}

// The TLS paths are empty, which fromJson() accepts because the listen address is loopback. The
// port appears a second time inside publicUrl, so the two have to be changed together. Keys left
// out, such as limits, take their defaults on loading.
QJsonObject starterConfig(const QString& database)
{
    return QJsonObject{
        {QStringLiteral("listenAddress"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("listenPort"), 8443},
        {QStringLiteral("tlsCertificate"), QString()},
        {QStringLiteral("tlsPrivateKey"), QString()},
        {QStringLiteral("database"), database},
        {QStringLiteral("publicUrl"), QStringLiteral("ws://127.0.0.1:8443/ws")},
        {QStringLiteral("accessKeySecret"), newSecret()},
        {QStringLiteral("ice"),
         QJsonObject{
             {QStringLiteral("stunUrls"), QJsonArray()},
             {QStringLiteral("turnUrls"), QJsonArray()},
             {QStringLiteral("turnSecret"), newSecret()},
             {QStringLiteral("turnCredentialSeconds"), 43200},
         }},
    };
}

bool acceptableServerUrl(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("wss"))
        return true;
    // QUrl gives the scheme and host in lower case and an IPv6 host without its brackets, so these
    // plain spellings are enough.
    static const QStringList local{QStringLiteral("127.0.0.1"), QStringLiteral("localhost"), QStringLiteral("::1")};
    return url.scheme() == QLatin1String("ws") && local.contains(url.host());
}

} // namespace kestrow::server
