/*
 * Collects the certificates named by two environment variables, drops those already in Qt's
 * default list, and installs the extended list as the new default configuration. The default is
 * process-wide and is copied into connections as they are set up, so this has to happen before
 * them. When nothing new is found, the default configuration is left as it was.
 */
#include "TlsTrust.h"

#include "Log.h"

#include <QDir>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <mutex>

namespace kestrow {
namespace {

// FixedString takes the path literally, so characters such as * or [ in a file name are not
// treated as a pattern.
QList<QSslCertificate> readCertificates(const QString& path)
{
    return QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
}

QList<QSslCertificate> environmentCertificates()
{
    QList<QSslCertificate> found;
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty()) {
        const auto certificates = readCertificates(file);
        if (certificates.isEmpty())
            klog(QStringLiteral("tls: no certificate could be read from SSL_CERT_FILE %1").arg(file));
        found += certificates;
    }
    // Skipping empty parts matters because an empty QDir path means the current folder: "/a::/b"
    // gives just /a and /b, and an unset variable gives no folder.
    const QStringList folders = qEnvironmentVariable("SSL_CERT_DIR").split(u':', Qt::SkipEmptyParts);
    for (const QString& folder : folders) {
        const QDir dir(folder);
        // Files without a PEM certificate add nothing and are not logged, as such a folder may
        // hold other files.
        for (const QString& name : dir.entryList(QDir::Files | QDir::Readable))
            found += readCertificates(dir.filePath(name));
    }
    return found;
}

void addToDefaultConfiguration()
{
    const QList<QSslCertificate> extra = environmentCertificates();
    if (extra.isEmpty())
        return;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> trusted = configuration.caCertificates();
    // An explicit list replaces the system store Qt would otherwise consult on demand.
    if (trusted.isEmpty())
        trusted = QSslConfiguration::systemCaCertificates();
    // Certificates are compared by SHA-256 digest. If the default list holds B, the file A, and
    // the folder A and B, then A is added once and `added` is 1.
    QSet<QByteArray> known;
    for (const auto& certificate : trusted)
        known.insert(certificate.digest(QCryptographicHash::Sha256));
    int added = 0;
    for (const auto& certificate : extra) {
        if (known.contains(certificate.digest(QCryptographicHash::Sha256)))
            continue;
        // Recorded at once, so that a certificate found in both the file and a folder is not
        // appended twice.
        known.insert(certificate.digest(QCryptographicHash::Sha256));
        trusted.append(certificate);
        ++added;
    }
    if (added == 0) // the system's own store named again, say
        return;
    configuration.setCaCertificates(trusted);
    QSslConfiguration::setDefaultConfiguration(configuration);
    klog(QStringLiteral("tls: trusting %1 more certificate authorities from SSL_CERT_FILE and SSL_CERT_DIR").arg(added));
}

} // namespace

void trustEnvironmentCertificates()
{
    static std::once_flag once;
    // Threads that call during the first run wait for it to finish, so each returns with the
    // configuration in place.
    std::call_once(once, addToDefaultConfiguration);
}

} // namespace kestrow
