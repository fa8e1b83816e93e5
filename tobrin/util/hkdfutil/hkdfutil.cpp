#include "tobrin/util/hkdfutil/hkdfutil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tobrin::hkdfutil {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "hkdfutil: %s\n", what);
  std::abort();
}

const EVP_MD* sha256() {
  // Fetched once: the library's by-name lookups cost more than the few hash
  // blocks a derivation takes.
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

// HMAC-SHA256 (RFC 2104) on the fetched digest.
void hmac(ByteView key, ByteView data, std::uint8_t out[SHA256_DIGEST_LENGTH]) {
  constexpr std::size_t BLOCK = 64;
  std::uint8_t k0[BLOCK] = {};
  if (key.size() > BLOCK) {
    if (EVP_Digest(key.data(), key.size(), k0, nullptr, sha256(), nullptr) != 1) fatal("SHA256 failed");
  } else if (!key.empty()) {
    std::memcpy(k0, key.data(), key.size());
  }
  std::uint8_t pad[BLOCK], inner[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c != nullptr;
  for (std::size_t i = 0; i < BLOCK; ++i) pad[i] = k0[i] ^ 0x36;
  ok = ok && EVP_DigestInit_ex(c, sha256(), nullptr) == 1 && EVP_DigestUpdate(c, pad, BLOCK) == 1 &&
       (data.empty() || EVP_DigestUpdate(c, data.data(), data.size()) == 1) &&
       EVP_DigestFinal_ex(c, inner, nullptr) == 1;
  for (std::size_t i = 0; i < BLOCK; ++i) pad[i] = k0[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(c, sha256(), nullptr) == 1 && EVP_DigestUpdate(c, pad, BLOCK) == 1 &&
       EVP_DigestUpdate(c, inner, sizeof inner) == 1 && EVP_DigestFinal_ex(c, out, nullptr) == 1;
  EVP_MD_CTX_free(c);
  OPENSSL_cleanse(k0, sizeof k0);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  if (!ok) fatal("HMAC-SHA256 failed");
}

}  // namespace

Bytes SHA256(ByteView key, ByteView salt, ByteView info, std::size_t length) {
  if (length > 255 * SHA256_DIGEST_LENGTH) fatal("requested more output than HKDF-SHA256 can give");
  // Extract: PRK = HMAC(salt or HashLen zeros, IKM).
  std::uint8_t zeros[SHA256_DIGEST_LENGTH] = {};
  std::uint8_t prk[SHA256_DIGEST_LENGTH];
  hmac(salt.empty() ? ByteView(zeros, sizeof zeros) : salt, key, prk);
  // Expand: T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i).
  Bytes out;
  out.reserve(length);
  Bytes block;
  block.reserve(SHA256_DIGEST_LENGTH + info.size() + 1);
  std::uint8_t t[SHA256_DIGEST_LENGTH];
  std::size_t tlen = 0;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t, t + tlen);
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    hmac(ByteView(prk, sizeof prk), block, t);
    tlen = sizeof t;
    const std::size_t take = std::min(length - out.size(), tlen);
    out.insert(out.end(), t, t + take);
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
  return out;
}

}  // namespace tobrin::hkdfutil
