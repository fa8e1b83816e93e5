// libssl opened on first use: the IMAP transport is the core's one direct
// TLS client (HTTP goes through libcurl) and the ingest socket its one TLS
// server, so no other command maps it.
// libcrypto stays linked as usual. Each function the transport calls is
// defined here under its own name and forwards to the library's definition
// (util/on_demand.hpp); add a forwarder for every one newly called.
#include <openssl/ssl.h>

#include "util/on_demand.hpp"

#ifndef KAVIO_SSL_SONAME
#error "KAVIO_SSL_SONAME names the libssl to open"
#endif

namespace {
KAVIO_ON_DEMAND_LIBRARY(libssl, KAVIO_SSL_SONAME, "libssl")
}  // namespace

#define TLS(name) KAVIO_ON_DEMAND(libssl(), name)

extern "C" {

const SSL_METHOD* TLS_client_method(void) { return TLS(TLS_client_method)(); }
SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) { return TLS(SSL_CTX_new)(method); }
void SSL_CTX_free(SSL_CTX* ctx) { TLS(SSL_CTX_free)(ctx); }
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) { return TLS(SSL_CTX_ctrl)(ctx, cmd, larg, parg); }
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb cb) { TLS(SSL_CTX_set_verify)(ctx, mode, cb); }
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) { return TLS(SSL_CTX_set_default_verify_paths)(ctx); }
int SSL_CTX_load_verify_locations(SSL_CTX* ctx, const char* file, const char* path) {
  return TLS(SSL_CTX_load_verify_locations)(ctx, file, path);
}
SSL* SSL_new(SSL_CTX* ctx) { return TLS(SSL_new)(ctx); }
void SSL_free(SSL* ssl) { TLS(SSL_free)(ssl); }
int SSL_set_fd(SSL* ssl, int fd) { return TLS(SSL_set_fd)(ssl, fd); }
X509_VERIFY_PARAM* SSL_get0_param(SSL* ssl) { return TLS(SSL_get0_param)(ssl); }
long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) { return TLS(SSL_ctrl)(ssl, cmd, larg, parg); }
int SSL_set1_host(SSL* ssl, const char* hostname) { return TLS(SSL_set1_host)(ssl, hostname); }
int SSL_connect(SSL* ssl) { return TLS(SSL_connect)(ssl); }
int SSL_get_error(const SSL* ssl, int ret) { return TLS(SSL_get_error)(ssl, ret); }
int SSL_read(SSL* ssl, void* buf, int num) { return TLS(SSL_read)(ssl, buf, num); }
int SSL_write(SSL* ssl, const void* buf, int num) { return TLS(SSL_write)(ssl, buf, num); }
const SSL_METHOD* TLS_server_method(void) { return TLS(TLS_server_method)(); }
int SSL_CTX_use_certificate_chain_file(SSL_CTX* ctx, const char* file) {
  return TLS(SSL_CTX_use_certificate_chain_file)(ctx, file);
}
int SSL_CTX_use_PrivateKey_file(SSL_CTX* ctx, const char* file, int type) {
  return TLS(SSL_CTX_use_PrivateKey_file)(ctx, file, type);
}
int SSL_CTX_check_private_key(const SSL_CTX* ctx) { return TLS(SSL_CTX_check_private_key)(ctx); }
int SSL_accept(SSL* ssl) { return TLS(SSL_accept)(ssl); }
int SSL_pending(const SSL* ssl) { return TLS(SSL_pending)(ssl); }
int SSL_shutdown(SSL* ssl) { return TLS(SSL_shutdown)(ssl); }

}  // extern "C"
