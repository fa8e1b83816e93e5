/*
 * Builds an OpenSSL server context from a certificate chain and a key file, turning a failed step
 * into an exception with OpenSSL's own reason. The context is freed with the last shared_ptr to
 * it.
 */
#include "http/tls_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace kavio::http {

namespace {

std::string last_tls_error() {
  const unsigned long e = ERR_get_error();
  // Drops the errors left in this thread's queue, so a later failure does not report an old one.
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

std::shared_ptr<TlsServerContext> TlsServerContext::load(const std::string& cert_path, const std::string& key_path) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("TLS is unavailable: " + last_tls_error());
  // Ownership is taken before the files are read, so a throw below frees the context.
  std::shared_ptr<TlsServerContext> out(new TlsServerContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_path.c_str()) != 1)
    throw std::runtime_error("cannot read the certificate " + cert_path + ": " + last_tls_error());
  if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot read the key " + key_path + ": " + last_tls_error());
  if (SSL_CTX_check_private_key(ctx) != 1)
    throw std::runtime_error("the key " + key_path + " does not belong to the certificate " + cert_path);
  return out;
}

// OpenSSL counts references, so a connection made from the context keeps it alive until that
// connection is freed too.
TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

}  // namespace kavio::http
