// Symmetric state of the Noise XX handshake (SHA-256, AES-256-GCM, X25519).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tobrin/socket/noise_socket.hpp"
#include "tobrin/util/gcmutil/gcmutil.hpp"

namespace tobrin::socket {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// 12-byte nonce: eight zero bytes, then the counter big-endian.
std::array<std::uint8_t, 12> generateIV(std::uint32_t counter);

// HKDF-SHA256 (RFC 5869) with empty info, `len` bytes of output.
Error hkdf_sha256(ByteView salt, ByteView ikm, std::size_t len, Bytes& out);
// X25519; refuses an all-zero shared secret (low-order point).
const Error& ErrLowOrderPoint();
Error x25519(ByteView priv, ByteView pub, std::array<std::uint8_t, 32>& out);

class NoiseHandshake {
 public:
  void Start(std::string_view pattern, ByteView header);
  void Authenticate(ByteView data);
  Error MixIntoKey(ByteView data);
  Error MixSharedSecretIntoKey(ByteView priv, ByteView pub);
  Error Encrypt(ByteView plaintext, Bytes& out);
  Error Decrypt(ByteView ciphertext, Bytes& out);
  // Ends the handshake: the transport over fs with the two final keys.
  Error Finish(std::shared_ptr<FrameSocket> fs, FrameHandler onFrame, DisconnectHandler onDisconnect,
               std::shared_ptr<NoiseSocket>& out);
  // The two transport keys (write, read) derived at the end of the handshake.
  Error FinalKeys(std::unique_ptr<gcmutil::Cipher>& write, std::unique_ptr<gcmutil::Cipher>& read);

  const std::array<std::uint8_t, 32>& hash() const { return hash_; }
  std::uint32_t counter() const { return counter_.load(); }

 private:
  std::uint32_t postIncrementCounter() { return counter_.fetch_add(1); }

  std::array<std::uint8_t, 32> hash_{};
  std::array<std::uint8_t, 32> salt_{};
  std::unique_ptr<gcmutil::Cipher> key_;
  std::atomic<std::uint32_t> counter_{0};
};

// (write, read) = HKDF(salt, data), read as one 64-byte stream.
Error extractAndExpand(ByteView salt, ByteView data, std::array<std::uint8_t, 32>& write,
                       std::array<std::uint8_t, 32>& read);

}  // namespace tobrin::socket
