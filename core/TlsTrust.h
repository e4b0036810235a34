#pragma once

namespace kestrow {

// Adds the certificates named by OpenSSL's SSL_CERT_FILE (a PEM file) and SSL_CERT_DIR (folders,
// separated by ':') to the authorities Qt trusts by default, beside the system's own, so a server
// with a private certificate authority can be trusted without changing the system store. Does its
// work once per process; call it before the first TLS connection.
void trustEnvironmentCertificates();

} // namespace kestrow
