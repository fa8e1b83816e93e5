#pragma once
// A TLS server's certificate chain and key, loaded once and shared by every
// connection's handshake (TLS 1.2 at least).
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace kavio::http {

class TlsServerContext {
 public:
  // Throws std::runtime_error saying which file failed and why; it never
  // carries key material.
  static std::shared_ptr<TlsServerContext> load(const std::string& cert_path, const std::string& key_path);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;
  SSL_CTX* native() const { return ctx_; }

 private:
  explicit TlsServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

}  // namespace kavio::http
