/*
 * Answers HTTPS requests on loopback, using a self-signed certificate that the openssl command
 * makes on first use. Asking for either certificate path or constructing a server triggers that
 * step, which also sets SSL_CERT_FILE for the rest of the process and for children that inherit
 * its environment. Requests are handled on the event loop, so a test has to keep it running while
 * a client waits.
 */
#include "FeedServer.h"

#include <QDir>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <mutex>

namespace kestrow::test {
namespace {

struct Certificate {
    QTemporaryDir dir;
    QString cert;
    QString key;
};

// The static object keeps the temporary folder until the program ends, so the paths stay valid
// across tests. The certificate and key always come from the same openssl run.
Certificate& certificate()
{
    static Certificate made;
    static std::once_flag once;
    std::call_once(once, [] {
        made.cert = made.dir.filePath(QStringLiteral("feed.crt"));
        made.key = made.dir.filePath(QStringLiteral("feed.key"));
        QProcess openssl;
        // The key has no passphrase, so it loads without a prompt. Clients compare the address
        // they connect to with the subjectAltName entry, so it must name the IP.
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                       QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                       QStringLiteral("-keyout"), made.key, QStringLiteral("-out"), made.cert, QStringLiteral("-days"),
                       QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                       QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
        if (!openssl.waitForFinished(60'000) || openssl.exitCode() != 0)
            ADD_FAILURE() << "openssl could not make the test certificate";
        qputenv("SSL_CERT_FILE", QFile::encodeName(made.cert));
    });
    return made;
}

} // namespace

QString trustedTestCertificate() { return certificate().cert; }
QString testCertificateKey() { return certificate().key; }

FeedServer::FeedServer()
{
    QFile certFile(trustedTestCertificate());
    QFile keyFile(testCertificateKey());
    certFile.open(QIODevice::ReadOnly);
    keyFile.open(QIODevice::ReadOnly);
    // The key type given here must match the elliptic-curve key that openssl was asked for.
    server_.sslSetup(QSslCertificate(&certFile, QSsl::Pem), QSslKey(&keyFile, QSsl::Ec, QSsl::Pem));
    server_.route(QStringLiteral("/kestrow/<arg>"), [this](const QString& name, const QHttpServerRequest& request) {
        // Logged before the lookup, so a name that ends in 404 is listed too.
        requests << name;
        userAgents << QString::fromUtf8(request.value("User-Agent"));
        // Runs before the lookup, so the hook can still change the answer or the file for this
        // very request.
        if (beforeAnswer)
            beforeAnswer(name);
        if (const auto it = answers.find(name); it != answers.end())
            return QHttpServerResponse(QByteArrayLiteral("application/octet-stream"), it->second.body,
                                       static_cast<QHttpServerResponse::StatusCode>(it->second.status));
        QFile file(folder + QLatin1Char('/') + name);
        // With no folder set, the path would be "/" plus the name, at the root of the file system,
        // hence the check.
        if (!folder.isEmpty() && file.open(QIODevice::ReadOnly))
            return QHttpServerResponse(QByteArrayLiteral("application/octet-stream"), file.readAll());
        return QHttpServerResponse(QHttpServerResponse::StatusCode::NotFound);
    });
    // Listening on port 0 returns the port the system chose, which feedUrl() needs.
    port_ = server_.listen(QHostAddress::LocalHost, 0);
}

QUrl FeedServer::feedUrl() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1/kestrow/latest.json").arg(port_));
}

} // namespace kestrow::test
