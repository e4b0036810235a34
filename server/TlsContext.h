#pragma once
// The server's TLS settings, read from PEM files: OpenSSL through Asio, with each connection's
// buffers released while it is idle.
#include <QString>

#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace kestrow::server {

// The certificate chain and key from PEM files. Nothing on failure, with the reason.
std::unique_ptr<boost::asio::ssl::context> loadTls(const QString& certificatePath, const QString& keyPath,
                                                   QString* error);

} // namespace kestrow::server
