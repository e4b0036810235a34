#include "TlsTrust.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <mutex>

namespace kestrow {

void trustEnvironmentCertificates()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QList<QSslCertificate> extra;
        const QString file = qEnvironmentVariable("SSL_CERT_FILE");
        if (!file.isEmpty())
            extra += QSslCertificate::fromPath(file, QSsl::Pem);
        // Like OpenSSL, a list of folders separated by colons.
        const QStringList dirs = qEnvironmentVariable("SSL_CERT_DIR").split(QLatin1Char(':'), Qt::SkipEmptyParts);
        for (const QString& dir : dirs)
            extra += QSslCertificate::fromPath(dir + QStringLiteral("/*"), QSsl::Pem,
                                               QSslCertificate::PatternSyntax::Wildcard);
        if (extra.isEmpty())
            return;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(extra);
        QSslConfiguration::setDefaultConfiguration(config);
    });
}

} // namespace kestrow
