/*
 * Pairs OpenSSL object types with stateless deleters that call the matching free function, so a
 * handle releases its object on early returns too. unique_ptr skips the deleter for null, so the
 * result of a failed creation can be wrapped first and tested afterwards.
 */
#pragma once
#include <openssl/evp.h>
#include <memory>

// Owning handles for the OpenSSL objects this project uses.
namespace kestrow::ssl {

struct PkeyDeleter { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyContextDeleter { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct MdContextDeleter { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct MacDeleter { void operator()(EVP_MAC* p) const { EVP_MAC_free(p); } };
struct MacContextDeleter { void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); } };

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter>;
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;
using MacPtr = std::unique_ptr<EVP_MAC, MacDeleter>;
using MacContextPtr = std::unique_ptr<EVP_MAC_CTX, MacContextDeleter>;

} // namespace kestrow::ssl
