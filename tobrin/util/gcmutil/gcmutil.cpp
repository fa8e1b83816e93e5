#include "tobrin/util/gcmutil/gcmutil.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace tobrin::gcmutil {

namespace {

constexpr std::size_t kTag = 16;

Error openssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  if (e) {
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return Error::New(std::string(what) + ": " + buf);
  }
  return Error::New(what);
}

// Fetched once: given the built-in table's cipher, every key setup would
// look the implementation up again, at more than the setup's own cost.
const EVP_CIPHER* fetched(const char* name, const EVP_CIPHER* builtin) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c ? c : builtin;
}

const EVP_CIPHER* cipher_for(std::size_t n) {
  switch (n) {
    case 16: {
      static const EVP_CIPHER* c = fetched("AES-128-GCM", EVP_aes_128_gcm());
      return c;
    }
    case 24: {
      static const EVP_CIPHER* c = fetched("AES-192-GCM", EVP_aes_192_gcm());
      return c;
    }
    case 32: {
      static const EVP_CIPHER* c = fetched("AES-256-GCM", EVP_aes_256_gcm());
      return c;
    }
  }
  return nullptr;
}

EVP_CIPHER_CTX* ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

}  // namespace

const Error& ErrBadNonceSize() {
  static const Error e = Error::New("gcmutil: nonce must be 12 bytes");
  return e;
}

const Error& ErrAuthFailed() {
  static const Error e = Error::New("cipher: message authentication failed");
  return e;
}

Cipher::~Cipher() {
  EVP_CIPHER_CTX_free(ctx(enc_));
  EVP_CIPHER_CTX_free(ctx(dec_));
}

Error Prepare(ByteView key, std::unique_ptr<Cipher>& out) {
  const EVP_CIPHER* c = cipher_for(key.size());
  if (!c)
    return Errorfv("failed to initialize AES cipher: %w",
                   Error::New("crypto/aes: invalid key size " + std::to_string(key.size())));
  std::unique_ptr<Cipher> k(new Cipher);
  k->enc_ = EVP_CIPHER_CTX_new();
  k->dec_ = EVP_CIPHER_CTX_new();
  if (!k->enc_ || !k->dec_ || EVP_EncryptInit_ex(ctx(k->enc_), c, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx(k->dec_), c, nullptr, key.data(), nullptr) != 1) {
    auto cause = openssl_error("cipher setup");
    return Errorfv("failed to initialize GCM: %w", cause);
  }
  out = std::move(k);
  return {};
}

Error Cipher::seal(ByteView iv, ByteView pt, ByteView ad, Bytes& out) {
  if (iv.size() != 12) return ErrBadNonceSize();
  auto* c = ctx(enc_);
  int n = 0;
  out.resize(pt.size() + kTag);
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(c, out.data(), &n, pt.data(), static_cast<int>(pt.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out.data() + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + pt.size()) != 1)
    return openssl_error("gcm seal");
  return {};
}

Error Cipher::open_in_place(ByteView iv, std::span<std::uint8_t> data, ByteView ad, std::size_t& plain_len) {
  if (iv.size() != 12) return ErrBadNonceSize();
  if (data.size() < kTag) return ErrAuthFailed();
  auto* c = ctx(dec_);
  std::size_t len = data.size() - kTag;
  std::uint8_t tag[kTag];
  std::copy(data.begin() + len, data.end(), tag);
  int n = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_DecryptUpdate(c, data.data(), &n, data.data(), static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1)
    return openssl_error("gcm open");
  if (EVP_DecryptFinal_ex(c, data.data() + n, &n) != 1) {
    ERR_clear_error();
    return ErrAuthFailed();
  }
  plain_len = len;
  return {};
}

Error Encrypt(ByteView key, ByteView iv, ByteView pt, ByteView ad, Bytes& out) {
  std::unique_ptr<Cipher> c;
  if (auto e = Prepare(key, c)) return e;
  return c->seal(iv, pt, ad, out);
}

Error Decrypt(ByteView key, ByteView iv, ByteView ct, ByteView ad, Bytes& out) {
  std::unique_ptr<Cipher> c;
  if (auto e = Prepare(key, c)) return e;
  Bytes buf(ct.begin(), ct.end());
  std::size_t n = 0;
  if (auto e = c->open_in_place(iv, buf, ad, n)) return e;
  buf.resize(n);
  out = std::move(buf);
  return {};
}

}  // namespace tobrin::gcmutil
