// AES-GCM helpers (12-byte nonce, 16-byte tag) on OpenSSL EVP.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tobrin/util/errors/errors.h"

namespace tobrin::gcmutil {

using Error = tobrin::Error;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Error of a failed authentication (a wrong key, nonce, data or a forged tag).
const Error& ErrAuthFailed();
// Error of an IV that is not 12 bytes.
const Error& ErrBadNonceSize();

// A keyed AES-GCM cipher. Not for concurrent use: each owner serialises its calls.
class Cipher {
 public:
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // out gets ciphertext ‖ tag; out may alias nothing of the input.
  Error seal(ByteView iv, ByteView plaintext, ByteView ad, Bytes& out);
  // Opens data (ciphertext ‖ tag) in place: on success the first size-16
  // bytes hold the plaintext and `plain_len` is set.
  Error open_in_place(ByteView iv, std::span<std::uint8_t> data, ByteView ad, std::size_t& plain_len);

 private:
  friend Error Prepare(ByteView key, std::unique_ptr<Cipher>& out);
  Cipher() = default;
  void* enc_ = nullptr;  // EVP_CIPHER_CTX*
  void* dec_ = nullptr;
};

Error Prepare(ByteView secretKey, std::unique_ptr<Cipher>& out);
Error Encrypt(ByteView secretKey, ByteView iv, ByteView plaintext, ByteView additionalData, Bytes& out);
Error Decrypt(ByteView secretKey, ByteView iv, ByteView ciphertext, ByteView additionalData, Bytes& out);

}  // namespace tobrin::gcmutil
