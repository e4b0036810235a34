#pragma once
#include <QByteArray>
#include <QHttpServer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <map>

namespace kestrow::test {

// A certificate for 127.0.0.1 made once per test program with the openssl command, trusted
// through SSL_CERT_FILE (set before the first updater reads it). Returns the certificate's path.
QString trustedTestCertificate();
QString testCertificateKey();

// An HTTPS server on loopback serving /kestrow/<name>: the answers set in `answers`, else the
// files of `folder`, else 404.
class FeedServer {
public:
    FeedServer();

    struct Answer {
        int status = 200;
        QByteArray body;
    };

    QUrl feedUrl() const;
    quint16 port() const { return port_; }

    std::map<QString, Answer> answers;
    QString folder;
    QStringList requests;     // names asked for, in order
    QStringList userAgents;   // of those requests
    // Runs before a name is answered (a test changes the world at that moment).
    std::function<void(const QString& name)> beforeAnswer;

private:
    QHttpServer server_;
    quint16 port_ = 0;
};

} // namespace kestrow::test
