// NoiseSocket: the transport after the handshake; every frame sealed with the
// write key, every received frame opened in place with the read key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "tobrin/socket/frame_socket.hpp"
#include "tobrin/util/gcmutil/gcmutil.hpp"
#include "tobrin/util/rt/event.hpp"

namespace tobrin::socket {

class NoiseSocket;
using FrameHandler = std::function<void(const rt::Ctx&, std::span<std::uint8_t>)>;
using DisconnectHandler = std::function<void(const rt::Ctx&, const std::shared_ptr<NoiseSocket>&, bool remote)>;

// Nonces are 32-bit counters; the last value is never used, so a key never
// meets the same nonce twice (the connection is closed and re-keyed instead).
inline constexpr std::uint32_t kCounterLimit = 0xffffffffu;
const Error& ErrCounterExhausted();

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
  struct Private {};

 public:
  NoiseSocket(Private, std::shared_ptr<FrameSocket> fs, std::unique_ptr<gcmutil::Cipher> w,
              std::unique_ptr<gcmutil::Cipher> r, FrameHandler onFrame);

  Error SendFrame(const rt::Ctx& ctx, ByteView plaintext);
  void Stop(bool disconnect, bool allowOnDisconnect);
  bool IsConnected() const { return fs_->IsConnected(); }

  // Test hooks: preset the nonce counters.
  void set_counters_for_test(std::uint32_t write, std::uint32_t read);

 private:
  friend Error newNoiseSocket(std::shared_ptr<FrameSocket>, std::unique_ptr<gcmutil::Cipher>,
                              std::unique_ptr<gcmutil::Cipher>, FrameHandler, DisconnectHandler,
                              std::shared_ptr<NoiseSocket>&);
  void consumeFrames(rt::Ctx ctx);
  void receiveEncryptedFrame(const rt::Ctx& ctx, Frame f);

  std::shared_ptr<FrameSocket> fs_;
  FrameHandler onFrame_;
  std::unique_ptr<gcmutil::Cipher> writeKey_;
  std::unique_ptr<gcmutil::Cipher> readKey_;
  std::uint32_t writeCounter_ = 0;
  std::uint32_t readCounter_ = 0;
  std::mutex writeLock_;
  std::atomic<bool> destroyed_{false};
  rt::Event stopConsumer_;
};

Error newNoiseSocket(std::shared_ptr<FrameSocket> fs, std::unique_ptr<gcmutil::Cipher> w,
                     std::unique_ptr<gcmutil::Cipher> r, FrameHandler onFrame, DisconnectHandler onDisconnect,
                     std::shared_ptr<NoiseSocket>& out);

}  // namespace tobrin::socket
