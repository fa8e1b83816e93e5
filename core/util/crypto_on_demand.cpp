// libcrypto opened on first use by kavio-core: most commands never hash, seal
// or draw random bytes, and mapping and relocating the library at start was a
// fifth of a short command's page faults. Compiled into the program itself
// (not an archive), so these definitions win over the library's; the link
// drops libcrypto when nothing else needs it. Every libcrypto function the
// program calls needs a forwarder here, or libcrypto is loaded at start again
// (Entry.StartLoadsOnlyAllowedLibraries notices).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>

#include "util/on_demand.hpp"

#ifndef KAVIO_CRYPTO_SONAME
#error "KAVIO_CRYPTO_SONAME names the libcrypto to open"
#endif

namespace {
// The anonymous namespace keeps crypto_on_demand_lib private to this file, while the forwarders
// below need external linkage so that calls elsewhere in the program bind to them.
KAVIO_ON_DEMAND_LIBRARY(crypto_on_demand_lib, KAVIO_CRYPTO_SONAME, "libcrypto")
}  // namespace

// Inside a forwarder the bare OpenSSL name means the forwarder itself, so calling it directly
// would recurse without end; each body has to go through this macro.
#define CRYPTO_FN(name) KAVIO_ON_DEMAND(crypto_on_demand_lib(), name)

extern "C" {

// The OpenSSL headers are included above, so a definition whose types drift from the library's
// prototype fails to compile. The result goes back untouched: constant_time_equal reads 0 as
// equal.
int CRYPTO_memcmp(const void* a, const void* b, size_t len) { return CRYPTO_FN(CRYPTO_memcmp)(a, b, len); }
// libcrypto keeps its error queue per thread, so errors have to be read on the thread whose call
// failed.
void ERR_clear_error(void) { CRYPTO_FN(ERR_clear_error)(); }
unsigned long ERR_get_error(void) { return CRYPTO_FN(ERR_get_error)(); }
void ERR_error_string_n(unsigned long e, char* buf, size_t len) { CRYPTO_FN(ERR_error_string_n)(e, buf, len); }
int RAND_bytes(unsigned char* buf, int num) { return CRYPTO_FN(RAND_bytes)(buf, num); }

// The method table belongs to libcrypto and callers do not free it.
const EVP_MD* EVP_sha256(void) { return CRYPTO_FN(EVP_sha256)(); }
// sha256_into calls these three in the order Init, Update, Final on a context in its own stack
// frame. The size and layout of SHA256_CTX come from the header at compile time, so the library
// opened must agree with that header.
int SHA256_Init(SHA256_CTX* c) { return CRYPTO_FN(SHA256_Init)(c); }
int SHA256_Update(SHA256_CTX* c, const void* data, size_t len) { return CRYPTO_FN(SHA256_Update)(c, data, len); }
int SHA256_Final(unsigned char* md, SHA256_CTX* c) { return CRYPTO_FN(SHA256_Final)(md, c); }
const EVP_MD* EVP_sha1(void) { return CRYPTO_FN(EVP_sha1)(); }
// Unlike EVP_sha256, this returns a reference that the caller owns. A null libctx selects the
// default library context.
EVP_MD* EVP_MD_fetch(OSSL_LIB_CTX* libctx, const char* algorithm, const char* properties) {
  return CRYPTO_FN(EVP_MD_fetch)(libctx, algorithm, properties);
}
EVP_MD_CTX* EVP_MD_CTX_new(void) { return CRYPTO_FN(EVP_MD_CTX_new)(); }
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { CRYPTO_FN(EVP_MD_CTX_free)(ctx); }
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return CRYPTO_FN(EVP_DigestInit_ex)(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) { return CRYPTO_FN(EVP_DigestUpdate)(ctx, d, cnt); }
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  return CRYPTO_FN(EVP_DigestFinal_ex)(ctx, md, s);
}
// One-shot digest, used by sha1_hex; the number of bytes written comes back through size.
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
  return CRYPTO_FN(EVP_Digest)(data, count, md, size, type, impl);
}
// Answers null on failure, which hmac_sha256_hex tests. key_len is an int, hence the cast there.
unsigned char* HMAC(const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,
                    unsigned char* md, unsigned int* md_len) {
  return CRYPTO_FN(HMAC)(evp_md, key, key_len, data, data_len, md, md_len);
}
// Writes four characters for every three input bytes or part of them, then a NUL that the returned
// length leaves out: 3 bytes give 4 but need room for 5.
int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n) { return CRYPTO_FN(EVP_EncodeBlock)(t, f, n); }

const EVP_CIPHER* EVP_aes_256_gcm(void) { return CRYPTO_FN(EVP_aes_256_gcm)(); }
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) { return CRYPTO_FN(EVP_CIPHER_CTX_new)(); }
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) { CRYPTO_FN(EVP_CIPHER_CTX_free)(c); }
// What ptr means depends on type. With GCM this call sets the IV length, reads the tag after
// encryption and supplies the expected tag before decryption ends.
int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  return CRYPTO_FN(EVP_CIPHER_CTX_ctrl)(ctx, type, arg, ptr);
}
int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  return CRYPTO_FN(EVP_EncryptInit_ex)(ctx, cipher, impl, key, iv);
}
// With GCM, a null out feeds in additional authenticated data instead of encrypting.
int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  return CRYPTO_FN(EVP_EncryptUpdate)(ctx, out, outl, in, inl);
}
int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  return CRYPTO_FN(EVP_EncryptFinal_ex)(ctx, out, outl);
}
int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  return CRYPTO_FN(EVP_DecryptInit_ex)(ctx, cipher, impl, key, iv);
}
int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  return CRYPTO_FN(EVP_DecryptUpdate)(ctx, out, outl, in, inl);
}
// GCM checks the tag here, after EVP_DecryptUpdate has already handed out plaintext, so that
// plaintext counts only once this succeeds.
int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl) {
  return CRYPTO_FN(EVP_DecryptFinal_ex)(ctx, outm, outl);
}

int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* param, const char* ipasc) {
  return CRYPTO_FN(X509_VERIFY_PARAM_set1_ip_asc)(param, ipasc);
}

// RS256 signatures of sign-in id tokens.
BIGNUM* BN_bin2bn(const unsigned char* s, int len, BIGNUM* ret) { return CRYPTO_FN(BN_bin2bn)(s, len, ret); }
void BN_free(BIGNUM* a) { CRYPTO_FN(BN_free)(a); }
OSSL_PARAM_BLD* OSSL_PARAM_BLD_new(void) { return CRYPTO_FN(OSSL_PARAM_BLD_new)(); }
void OSSL_PARAM_BLD_free(OSSL_PARAM_BLD* bld) { CRYPTO_FN(OSSL_PARAM_BLD_free)(bld); }
// The builder keeps the pointer to bn rather than a copy, so bn must live until
// OSSL_PARAM_BLD_to_param has run.
int OSSL_PARAM_BLD_push_BN(OSSL_PARAM_BLD* bld, const char* key, const BIGNUM* bn) {
  return CRYPTO_FN(OSSL_PARAM_BLD_push_BN)(bld, key, bn);
}
// The array returned is separate from the builder: it is released with OSSL_PARAM_free, the
// builder with OSSL_PARAM_BLD_free.
OSSL_PARAM* OSSL_PARAM_BLD_to_param(OSSL_PARAM_BLD* bld) { return CRYPTO_FN(OSSL_PARAM_BLD_to_param)(bld); }
void OSSL_PARAM_free(OSSL_PARAM* p) { CRYPTO_FN(OSSL_PARAM_free)(p); }
EVP_PKEY_CTX* EVP_PKEY_CTX_new_from_name(OSSL_LIB_CTX* libctx, const char* name, const char* propquery) {
  return CRYPTO_FN(EVP_PKEY_CTX_new_from_name)(libctx, name, propquery);
}
void EVP_PKEY_CTX_free(EVP_PKEY_CTX* ctx) { CRYPTO_FN(EVP_PKEY_CTX_free)(ctx); }
int EVP_PKEY_fromdata_init(EVP_PKEY_CTX* ctx) { return CRYPTO_FN(EVP_PKEY_fromdata_init)(ctx); }
// EVP_PKEY_fromdata_init must have succeeded on ctx first. The key stored in *ppkey is the
// caller's to release with EVP_PKEY_free.
int EVP_PKEY_fromdata(EVP_PKEY_CTX* ctx, EVP_PKEY** ppkey, int selection, OSSL_PARAM params[]) {
  return CRYPTO_FN(EVP_PKEY_fromdata)(ctx, ppkey, selection, params);
}
void EVP_PKEY_free(EVP_PKEY* pkey) { CRYPTO_FN(EVP_PKEY_free)(pkey); }
int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey) {
  return CRYPTO_FN(EVP_DigestVerifyInit)(ctx, pctx, type, e, pkey);
}
// Only 1 means the signature matches; 0 is a mismatch and other values are errors, so a plain
// truth test would take a negative result for success.
int EVP_DigestVerify(EVP_MD_CTX* ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs,
                     size_t tbslen) {
  return CRYPTO_FN(EVP_DigestVerify)(ctx, sigret, siglen, tbs, tbslen);
}

}  // extern "C"
