#include "tobrin/util/keys/signal_context.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal/signal_protocol.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tobrin::keys {
namespace {

std::recursive_mutex& library_mutex() {
  static std::recursive_mutex mu;
  return mu;
}
void lock(void*) { library_mutex().lock(); }
void unlock(void*) { library_mutex().unlock(); }

int random_bytes(uint8_t* data, size_t len, void*) {
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

int hmac_init(void** ctx, const uint8_t* key, size_t key_len, void*) {
  EVP_MAC* mac = hmac_algorithm();
  if (!mac) return SG_ERR_UNKNOWN;
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  if (!c) return SG_ERR_NOMEM;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  static const uint8_t empty = 0;
  if (EVP_MAC_init(c, key_len ? key : &empty, key_len, params) != 1) {
    EVP_MAC_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return SG_SUCCESS;
}

int hmac_update(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx), data, len) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

int hmac_final(void* ctx, signal_buffer** output, void*) {
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx), md, &len, sizeof md) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(md, len);
  return *output ? SG_SUCCESS : SG_ERR_NOMEM;
}

void hmac_cleanup(void* ctx, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

int sha512_init(void** ctx, void*) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(c, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return SG_SUCCESS;
}

int sha512_update(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, len) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

int sha512_final(void* ctx, signal_buffer** output, void*) {
  auto* c = static_cast<EVP_MD_CTX*>(ctx);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(c, md, &len) != 1) return SG_ERR_UNKNOWN;
  // The library reuses a digest context after final.
  if (EVP_DigestInit_ex(c, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(md, len);
  return *output ? SG_SUCCESS : SG_ERR_NOMEM;
}

void sha512_cleanup(void* ctx, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

const EVP_CIPHER* cipher_of(int cipher, size_t key_len) {
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    if (key_len == 16) return EVP_aes_128_cbc();
    if (key_len == 24) return EVP_aes_192_cbc();
    if (key_len == 32) return EVP_aes_256_cbc();
  } else if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    if (key_len == 16) return EVP_aes_128_ctr();
    if (key_len == 24) return EVP_aes_192_ctr();
    if (key_len == 32) return EVP_aes_256_ctr();
  }
  return nullptr;
}

int crypt(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
          size_t iv_len, const uint8_t* in, size_t in_len) {
  const EVP_CIPHER* evp = cipher_of(cipher, key_len);
  if (!evp || iv_len != 16) return SG_ERR_UNKNOWN;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return SG_ERR_NOMEM;
  std::vector<uint8_t> out(in_len + 2 * EVP_MAX_BLOCK_LENGTH);
  int n = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(c, evp, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, cipher == SG_CIPHER_AES_CBC_PKCS5 ? 1 : 0) == 1 &&
            EVP_CipherUpdate(c, out.data(), &n, in, static_cast<int>(in_len)) == 1 &&
            EVP_CipherFinal_ex(c, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(out.data(), static_cast<size_t>(n + tail));
  return *output ? SG_SUCCESS : SG_ERR_NOMEM;
}

int encrypt_func(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
                 size_t iv_len, const uint8_t* in, size_t in_len, void*) {
  return crypt(true, output, cipher, key, key_len, iv, iv_len, in, in_len);
}
int decrypt_func(signal_buffer** output, int cipher, const uint8_t* key, size_t key_len, const uint8_t* iv,
                 size_t iv_len, const uint8_t* in, size_t in_len, void*) {
  return crypt(false, output, cipher, key, key_len, iv, iv_len, in, in_len);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tobrin: cannot set up the Signal protocol context: %s\n", what);
  std::abort();
}

}  // namespace

signal_context* SignalContext() {
  static signal_context* ctx = [] {
    signal_context* c = nullptr;
    if (signal_context_create(&c, nullptr) != 0) fail("context");
    signal_crypto_provider provider = {};
    provider.random_func = random_bytes;
    provider.hmac_sha256_init_func = hmac_init;
    provider.hmac_sha256_update_func = hmac_update;
    provider.hmac_sha256_final_func = hmac_final;
    provider.hmac_sha256_cleanup_func = hmac_cleanup;
    provider.sha512_digest_init_func = sha512_init;
    provider.sha512_digest_update_func = sha512_update;
    provider.sha512_digest_final_func = sha512_final;
    provider.sha512_digest_cleanup_func = sha512_cleanup;
    provider.encrypt_func = encrypt_func;
    provider.decrypt_func = decrypt_func;
    if (signal_context_set_crypto_provider(c, &provider) != 0) fail("crypto provider");
    if (signal_context_set_locking_functions(c, lock, unlock) != 0) fail("locking");
    return c;
  }();
  return ctx;
}

}  // namespace tobrin::keys
