// Certificate authorities named by SSL_CERT_FILE and SSL_CERT_DIR are trusted for TLS connections.
#include "core/TlsTrust.h"

#include "TempHome.h"
#include "Waiting.h"

#include <QDir>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrow::test {
namespace {

// A private authority and a server certificate for 127.0.0.1 that it signed, made with openssl.
struct Authority {
    QString caPath;
    QString certPath;
    QString keyPath;
};

// True only if the program started, ended normally within 60 seconds and returned 0. Relative file
// names in the arguments refer to the given folder.
bool openssl(const QStringList& arguments, const QString& folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("openssl"), arguments);
    return process.waitForFinished(60'000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Makes a self-signed authority, then a server key with a signing request, then the server
// certificate signed by that authority. For the name "file" this leaves file-ca.pem,
// file-server.pem and file-server.key among the results. The first step that fails ends it with
// nullopt.
std::optional<Authority> makeAuthority(const QString& folder, const QString& name)
{
    QDir().mkpath(folder);
    const QString ca = name + QStringLiteral("-ca"), server = name + QStringLiteral("-server");
    QFile extensions(folder + QStringLiteral("/san.cnf"));
    // The client connects by address, so the certificate carries that address as an IP entry for
    // the host name check.
    if (!extensions.open(QIODevice::WriteOnly) || extensions.write("subjectAltName=IP:127.0.0.1\n") < 0)
        return std::nullopt;
    // Closing writes out the buffered line; openssl reads this file by name in the last step.
    extensions.close();
    // The -nodes option leaves the keys unencrypted, so neither openssl nor QSslKey needs a
    // passphrase.
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes")};
    // The || chain keeps the order: signing needs the authority's key and certificate from the
    // first command and the request from the second.
    if (!openssl(QStringList{"req", "-x509"} + ec + QStringList{"-keyout", ca + ".key", "-out", ca + ".pem", "-subj", "/CN=" + ca, "-days", "2"}, folder)
        || !openssl(QStringList{"req"} + ec + QStringList{"-keyout", server + ".key", "-out", server + ".csr", "-subj", "/CN=127.0.0.1"}, folder)
        || !openssl({"x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
                     "-out", server + ".pem", "-days", "2", "-extfile", "san.cnf"}, folder))
        return std::nullopt;
    QFile::remove(folder + "/" + ca + ".key"); // a folder of authorities holds certificates only
    return Authority{folder + "/" + ca + ".pem", folder + "/" + server + ".pem", folder + "/" + server + ".key"};
}

QSslCertificate readCertificate(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QSslCertificate(&file, QSsl::Pem);
}

// Whether a client with Qt's default configuration completes a TLS handshake with a server that
// presents `authority`'s server certificate.
bool handshakeSucceeds(const Authority& authority)
{
    QFile keyFile(authority.keyPath);
    keyFile.open(QIODevice::ReadOnly);
    QSslConfiguration serverConfiguration = QSslConfiguration::defaultConfiguration();
    serverConfiguration.setLocalCertificate(readCertificate(authority.certPath));
    serverConfiguration.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
    QSslServer server;
    server.setSslConfiguration(serverConfiguration);
    // Port 0 lets the system pick a free port, which the client then asks the server for.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return false;

    QSslSocket client;
    bool failed = false;
    QObject::connect(&client, &QSslSocket::sslErrors, [&] { failed = true; });
    QObject::connect(&client, &QSslSocket::errorOccurred, [&] { failed = true; });
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
    // Both ends live in this thread, so the handshake advances only while events are processed.
    // Waiting also stops at the first error, so a refused certificate need not run into a timeout.
    waitFor([&] { return failed || client.isEncrypted(); });
    return client.isEncrypted() && !failed;
}

TEST(TlsTrust, AuthoritiesFromTheEnvironmentAreTrustedBesideTheSystemOnes)
{
    QTemporaryDir work;
    const auto fromFile = makeAuthority(work.filePath("file"), "file");
    const auto fromFolder = makeAuthority(work.filePath("folder"), "folder");
    ASSERT_TRUE(fromFile && fromFolder);
    // The control case: this authority is never named in the environment, so its handshake must
    // fail. Without it, a client that skipped verification would pass the test.
    const auto stranger = makeAuthority(work.filePath("stranger"), "stranger");
    ASSERT_TRUE(stranger);
    // Only the authority is in the folder: the server's files go elsewhere.
    QDir().mkpath(work.filePath("authorities"));
    // From here on fromFolder->caPath names a file that has moved; only its server certificate and
    // key are used later.
    ASSERT_TRUE(QFile::rename(fromFolder->caPath, work.filePath("authorities/folder-ca.pem")));

    ScopedEnv file("SSL_CERT_FILE", fromFile->caPath.toUtf8());
    // The list is separated by colons, and its first folder does not exist: that entry must be
    // passed over without ending the search.
    ScopedEnv dir("SSL_CERT_DIR", (work.filePath("missing") + ":" + work.filePath("authorities")).toUtf8());
    // Taken before the call, as the baseline for the count and the comparison at the end.
    const auto system = QSslConfiguration::systemCaCertificates();
    trustEnvironmentCertificates();
    trustEnvironmentCertificates(); // a second call adds nothing

    // The helper is told nothing about trust. It sees the new authorities only because they were
    // added to the default configuration, which sockets created afterwards pick up.
    EXPECT_TRUE(handshakeSucceeds(*fromFile));
    EXPECT_TRUE(handshakeSucceeds(*fromFolder));
    EXPECT_FALSE(handshakeSucceeds(*stranger));

    const auto trusted = QSslConfiguration::defaultConfiguration().caCertificates();
    // Exactly two more, one from the file and one from the folder; a duplicate from the second
    // call would make it three or four.
    EXPECT_EQ(trusted.size(), system.size() + 2);
    for (const auto& certificate : system)
        EXPECT_TRUE(trusted.contains(certificate));
}

} // namespace
} // namespace kestrow::test
