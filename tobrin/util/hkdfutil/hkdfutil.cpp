#include "tobrin/util/hkdfutil/hkdfutil.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tobrin::hkdfutil {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "hkdfutil: %s\n", what);
  std::abort();
}

void hmac(ByteView key, ByteView data, std::uint8_t out[SHA256_DIGEST_LENGTH]) {
  unsigned int len = 0;
  static const std::uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &empty : data.data(), data.size(), out, &len) ||
      len != SHA256_DIGEST_LENGTH)
    fatal("HMAC-SHA256 failed");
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
