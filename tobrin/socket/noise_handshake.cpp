#include "tobrin/socket/noise_handshake.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tobrin/util/keys/keys.h"

namespace tobrin::socket {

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

constexpr std::size_t kHashLen = 32, kBlockLen = 64;

// HMAC-SHA256 (RFC 2104) of the concatenated parts, on the fetched digest.
void hmac_sha256(ByteView key, std::initializer_list<ByteView> parts, std::uint8_t out[kHashLen]) {
  std::uint8_t k0[kBlockLen] = {};
  if (key.size() > kBlockLen)
    EVP_Digest(key.data(), key.size(), k0, nullptr, noise_sha256(), nullptr);
  else if (!key.empty())
    std::memcpy(k0, key.data(), key.size());
  std::uint8_t pad[kBlockLen], inner[kHashLen];
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c != nullptr;
  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = k0[i] ^ 0x36;
  ok = ok && EVP_DigestInit_ex(c, noise_sha256(), nullptr) == 1 && EVP_DigestUpdate(c, pad, kBlockLen) == 1;
  for (ByteView p : parts) ok = ok && (p.empty() || EVP_DigestUpdate(c, p.data(), p.size()) == 1);
  ok = ok && EVP_DigestFinal_ex(c, inner, nullptr) == 1;
  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = k0[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(c, noise_sha256(), nullptr) == 1 && EVP_DigestUpdate(c, pad, kBlockLen) == 1 &&
       EVP_DigestUpdate(c, inner, kHashLen) == 1 && EVP_DigestFinal_ex(c, out, nullptr) == 1;
  EVP_MD_CTX_free(c);
  OPENSSL_cleanse(k0, sizeof k0);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  if (!ok) std::abort();  // out of memory
}

}  // namespace

// Written over HMAC on the fetched digest: the library's HKDF looks the
// digest and its MAC up by name on every derivation, at several times the
// cost of the few hash blocks a handshake key takes. An empty salt is the
// empty HMAC key, which is RFC 5869's HashLen zero bytes.
Error hkdf_sha256(ByteView salt, ByteView ikm, std::size_t len, Bytes& out) {
  if (len > 255 * kHashLen) {
    out.clear();
    return Error::New("hkdf: derive failed");
  }
  std::uint8_t prk[kHashLen], t[kHashLen];
  hmac_sha256(salt, {ikm}, prk);
  out.assign(len, 0);
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < len; ++i) {
    const std::uint8_t counter[1] = {i};
    hmac_sha256(ByteView(prk, kHashLen), {ByteView(t, i == 1 ? 0 : kHashLen), ByteView(counter, 1)}, t);
    const std::size_t take = std::min(len - done, kHashLen);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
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
  salt_ = hash_;
  if (auto e = gcmutil::Prepare(hash_, key_)) std::abort();  // a 32-byte key cannot be refused
  counter_ = 0;
  Authenticate(header);
}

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

Error NoiseHandshake::MixSharedSecretIntoKey(ByteView priv, ByteView pub) {
  std::array<std::uint8_t, 32> secret{};
  if (auto e = x25519(priv, pub, secret))
    return Errorfv("failed to do x25519 scalar multiplication: %w", e);
  return MixIntoKey(secret);
}

Error NoiseHandshake::Encrypt(ByteView plaintext, Bytes& out) {
  auto iv = generateIV(postIncrementCounter());
  if (auto e = key_->seal(iv, plaintext, hash_, out)) return e;
  Authenticate(out);
  return {};
}

Error NoiseHandshake::Decrypt(ByteView ciphertext, Bytes& out) {
  auto iv = generateIV(postIncrementCounter());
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
