/*
 * Keeps the symmetric state of a handshake: a transcript hash, a chaining salt, the current cipher
 * and its nonce counter. Start must run first, since it seeds hash and salt and creates the cipher
 * that Encrypt and Decrypt use. MixIntoKey then derives 64 bytes from the salt, keeps the first
 * half as the next salt and keys the cipher with the second. The two sides must take the same
 * steps in the same order, or their hashes and keys part. Finish turns the last salt into the two
 * transport keys.
 */
#include "tobrin/socket/noise_handshake.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tobrin/util/hkdfutil/hkdfutil.h"
#include "tobrin/util/keys/keys.h"

namespace tobrin::socket {

// Counter 258 is 0x00000102, so iv[10] is 1, iv[11] is 2 and the rest stay zero.
std::array<std::uint8_t, 12> generateIV(std::uint32_t c) {
  std::array<std::uint8_t, 12> iv{};
  iv[8] = static_cast<std::uint8_t>(c >> 24);
  iv[9] = static_cast<std::uint8_t>(c >> 16);
  iv[10] = static_cast<std::uint8_t>(c >> 8);
  iv[11] = static_cast<std::uint8_t>(c);
  return iv;
}

const Error& ErrLowOrderPoint() {
  static const Error e = Error::New("x25519: bad input point: low order point");
  return e;
}

namespace {

// Fetched once: an implicit fetch on every call costs more than the hash itself.
const EVP_MD* noise_sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

}  // namespace

Error hkdf_sha256(ByteView salt, ByteView ikm, std::size_t len, Bytes& out) {
  // HKDF numbers its blocks with a single byte, so 255 blocks of 32 bytes, 8160 in all, are the
  // most it can give.
  if (len > 255 * 32) {
    out.clear();
    return Error::New("hkdf: derive failed");
  }
  out = hkdfutil::SHA256(ikm, salt, {}, len);
  return {};
}

Error x25519(ByteView priv, ByteView pub, std::array<std::uint8_t, 32>& out) {
  if (priv.size() != 32 || pub.size() != 32) return Error::New("x25519: bad key length");
  if (!keys::X25519(priv.data(), pub.data(), out)) return ErrLowOrderPoint();
  return {};
}

Error extractAndExpand(ByteView salt, ByteView data, std::array<std::uint8_t, 32>& write,
                       std::array<std::uint8_t, 32>& read) {
  Bytes okm;
  if (auto e = hkdf_sha256(salt, data, 64, okm))
    return Errorfv("failed to read write key: %w", e);
  std::memcpy(write.data(), okm.data(), 32);
  std::memcpy(read.data(), okm.data() + 32, 32);
  return {};
}

void NoiseHandshake::Start(std::string_view pattern, ByteView header) {
  if (pattern.size() == 32)
    std::memcpy(hash_.data(), pattern.data(), 32);
  else
    EVP_Digest(pattern.data(), pattern.size(), hash_.data(), nullptr, noise_sha256(), nullptr);
  // Taken before the header is hashed in, so the salt depends on the pattern alone.
  salt_ = hash_;
  if (auto e = gcmutil::Prepare(hash_, key_)) std::abort();  // a 32-byte key cannot be refused
  counter_ = 0;
  Authenticate(header);
}

// The new hash is SHA-256 over the old hash followed by data, so the order of calls counts as much
// as their content.
void NoiseHandshake::Authenticate(ByteView data) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned int n = 0;
  if (!c || EVP_DigestInit_ex(c, noise_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(c, hash_.data(), hash_.size()) != 1 || EVP_DigestUpdate(c, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(c, hash_.data(), &n) != 1)
    std::abort();  // out of memory
  EVP_MD_CTX_free(c);
}

Error NoiseHandshake::MixIntoKey(ByteView data) {
  counter_ = 0;
  std::array<std::uint8_t, 32> w{}, r{};
  if (auto e = extractAndExpand(salt_, data, w, r))
    return Errorfv("failed to extract keys for mixing: %w", e);
  salt_ = w;
  if (auto e = gcmutil::Prepare(r, key_))
    return Errorfv("failed to create new cipher while mixing keys: %w", e);
  return {};
}

// A refused point returns before MixIntoKey, which leaves salt, key and counter as they were.
Error NoiseHandshake::MixSharedSecretIntoKey(ByteView priv, ByteView pub) {
  std::array<std::uint8_t, 32> secret{};
  if (auto e = x25519(priv, pub, secret))
    return Errorfv("failed to do x25519 scalar multiplication: %w", e);
  return MixIntoKey(secret);
}

Error NoiseHandshake::Encrypt(ByteView plaintext, Bytes& out) {
  auto iv = generateIV(postIncrementCounter());
  // The hash from before this message is the associated data. The ciphertext enters the hash only
  // after the seal, so the receiver can open with the same value.
  if (auto e = key_->seal(iv, plaintext, hash_, out)) return e;
  Authenticate(out);
  return {};
}

Error NoiseHandshake::Decrypt(ByteView ciphertext, Bytes& out) {
  auto iv = generateIV(postIncrementCounter());
  // Opened in a copy, because the hash must take in the ciphertext as it was received; out is set
  // only on success.
  Bytes buf(ciphertext.begin(), ciphertext.end());
  std::size_t n = 0;
  if (auto e = key_->open_in_place(iv, buf, hash_, n)) return e;
  Authenticate(ciphertext);
  buf.resize(n);
  out = std::move(buf);
  return {};
}

Error NoiseHandshake::FinalKeys(std::unique_ptr<gcmutil::Cipher>& write, std::unique_ptr<gcmutil::Cipher>& read) {
  std::array<std::uint8_t, 32> w{}, r{};
  if (auto e = extractAndExpand(salt_, {}, w, r))
    return Errorfv("failed to extract final keys: %w", e);
  if (auto e = gcmutil::Prepare(w, write))
    return Errorfv("failed to create final write cipher: %w", e);
  if (auto e = gcmutil::Prepare(r, read))
    return Errorfv("failed to create final read cipher: %w", e);
  return {};
}

Error NoiseHandshake::Finish(std::shared_ptr<FrameSocket> fs, FrameHandler onFrame, DisconnectHandler onDisconnect,
                             std::shared_ptr<NoiseSocket>& out) {
  std::unique_ptr<gcmutil::Cipher> w, r;
  if (auto e = FinalKeys(w, r)) return e;
  if (auto e = newNoiseSocket(std::move(fs), std::move(w), std::move(r), std::move(onFrame), std::move(onDisconnect), out))
    return Errorfv("failed to create noise socket: %w", e);
  return {};
}

}  // namespace tobrin::socket
