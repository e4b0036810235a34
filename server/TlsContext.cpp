#include "TlsContext.h"

#include <QFile>

#include <openssl/ssl.h>

namespace kestrow::server {
namespace {

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

bool readable(const QString& path, QString* error)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        return true;
    return fail(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
}

} // namespace

std::unique_ptr<boost::asio::ssl::context> loadTls(const QString& certificatePath, const QString& keyPath,
                                                   QString* error)
{
    namespace ssl = boost::asio::ssl;
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // An idle connection keeps no read or write buffer: tens of kilobytes each, times every device.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Devices prove themselves by their keys; no client certificate is asked for.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // An encrypted key fails to load instead of asking for a pass phrase on the terminal.
    context->set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
    if (!readable(certificatePath, error) || !readable(keyPath, error))
        return nullptr;
    boost::system::error_code ec;
    context->use_certificate_chain_file(QFile::encodeName(certificatePath).toStdString(), ec);
    if (ec) {
        fail(error, QStringLiteral("no PEM certificate in %1").arg(certificatePath));
        return nullptr;
    }
    context->use_private_key_file(QFile::encodeName(keyPath).toStdString(), ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(ctx) != 1) {
        fail(error, QStringLiteral("no unencrypted RSA or EC private key in %1 that matches the certificate").arg(keyPath));
        return nullptr;
    }
    return context;
}

} // namespace kestrow::server
