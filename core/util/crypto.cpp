#include "util/crypto.hpp"

// The SHA256_* calls are the digest without EVP's per-call allocation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "util/errors.hpp"

namespace kavio::util {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Digests of short texts come by the thousand (tokens, fingerprints): the
// digest is taken on a context on the stack, without the provider context
// that an EVP digest allocates and frees again on every init. The length of
// the digest written to `md` is returned.
unsigned int sha256_into(std::string_view data, unsigned char (&md)[EVP_MAX_MD_SIZE]) {
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, data.data(), data.size()) != 1 || SHA256_Final(md, &ctx) != 1)
    throw std::runtime_error("sha256 failed");
  return SHA256_DIGEST_LENGTH;
}

}  // namespace

std::string sha256_raw(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  const unsigned int len = sha256_into(data, md);
  return std::string(reinterpret_cast<const char*>(md), len);
}

void sha256_hex_to(std::string_view data, char* out) {
  unsigned char md[EVP_MAX_MD_SIZE];
  const unsigned int len = sha256_into(data, md);
  for (unsigned int i = 0; i < len; ++i) {
    *out++ = HEX_DIGITS[md[i] >> 4];
    *out++ = HEX_DIGITS[md[i] & 0x0f];
  }
}

std::string sha256_hex(std::string_view data) {
  std::string out(64, '\0');
  sha256_hex_to(data, out.data());
  return out;
}

std::string sha1_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) throw std::runtime_error("sha1 failed");
  return hex_encode(std::string(reinterpret_cast<const char*>(md), len));
}

std::string random_bytes(std::size_t n) {
  // Straight from the kernel: a process that needs only random bytes (a
  // temporary name, a token) never loads libcrypto for them.
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("random source failed");
    done += static_cast<std::size_t>(got);
  }
  return out;
}

std::string random_hex(std::size_t n_chars) {
  std::string hex = hex_encode(random_bytes((n_chars + 1) / 2));
  hex.resize(n_chars);
  return hex;
}

std::string random_token(std::size_t n_chars, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) throw ValueError("alphabet must hold 1 to 256 characters");
  const unsigned m = static_cast<unsigned>(alphabet.size());
  // Bytes at or above the largest multiple of m are rejected, so every
  // character is equally likely.
  const unsigned limit = 256 - (256 % m);
  std::string out;
  out.reserve(n_chars);
  while (out.size() < n_chars) {
    const std::string pool = random_bytes(n_chars - out.size() + 16);
    for (unsigned char b : pool) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % m]);
      if (out.size() == n_chars) break;
    }
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* at = out.data();
  for (unsigned char b : bytes) {
    *at++ = DIGITS[b >> 4];
    *at++ = DIGITS[b & 0x0f];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Same amount of work as a real comparison, so the time tells nothing
    // about where the contents differ.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &len))
    throw std::runtime_error("HMAC-SHA-256 failed");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kavio::util
