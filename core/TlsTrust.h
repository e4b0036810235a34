#pragma once

namespace kestrow {

// Qt's TLS trusts only the system's certificate folders. This adds the certificates named by
// OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR to Qt's default TLS configuration, once per process,
// so that a private server (a self-hosted feed, a test server) can be trusted the usual way.
void trustEnvironmentCertificates();

} // namespace kestrow
