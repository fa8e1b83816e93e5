// FrameSocket: one websocket carrying length-prefixed frames. One I/O thread
// per connection runs the Asio loop, and hands each frame straight to a
// receiver of Frames without ever blocking on a slow one.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tobrin/util/errors/errors.h"
#include "tobrin/util/log/log.h"
#include "tobrin/util/rt/atomic_ptr.hpp"
#include "tobrin/util/rt/chan.hpp"
#include "tobrin/util/rt/context.hpp"

namespace tobrin::socket {

using Error = tobrin::Error;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t WAMagicValue = 6;
inline constexpr std::uint8_t DictVersion = 3;
inline constexpr std::uint8_t WAConnHeader[4] = {'W', 'A', WAMagicValue, DictVersion};
inline constexpr std::size_t FrameLengthSize = 3;
inline constexpr std::size_t FrameMaxSize = 1u << 24;

const Error& ErrFrameTooLarge();
const Error& ErrSocketClosed();
const Error& ErrSocketAlreadyOpen();
const Error& ErrDialFailed();

// Payload of a dial error whose upgrade the server refused with an HTTP
// status; find it with As<ErrWithStatusCode>(err). Its message is err's.
struct ErrWithStatusCode {
  Error err;
  int StatusCode = 0;
};

// One received frame: a view into the websocket message (or its own buffer
// for a frame split across messages). Writable, so it can be decrypted in place.
struct Frame {
  std::shared_ptr<void> owner;
  std::uint8_t* ptr = nullptr;
  std::size_t len = 0;
  std::span<std::uint8_t> data() const { return {ptr, len}; }
};

// What the upgrade needs of an HTTP client: extra trust anchors (PEM), on top
// of the system's. Certificates and host names are always verified.
struct DialSettings {
  std::vector<std::string> extra_ca_pem;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
using DisconnectFn = std::function<void(const rt::Ctx&, bool remote)>;

class Conn;

class FrameSocket : public std::enable_shared_from_this<FrameSocket> {
  struct Private {};

 public:
  FrameSocket(Private, log::LoggerPtr log, DialSettings http);
  ~FrameSocket();
  // URL and Origin come from the service constants table.
  static std::shared_ptr<FrameSocket> NewFrameSocket(log::LoggerPtr log, DialSettings http = {});

  Error Connect(const rt::Ctx& ctx);
  // code > 0: close handshake with that status; else drop at once.
  void Close(int code);
  Error SendFrame(ByteView data);
  // Queues one frame in call order; done runs on the I/O thread with the
  // write's result (never under a kit lock).
  void SendFrameAsync(ByteView data, std::function<void(Error)> done);
  bool IsConnected() const { return !conn_.is_null(); }
  rt::Ctx Context() const;

  void SetOnDisconnect(DisconnectFn fn);

  std::string URL;
  Headers HTTPHeaders;
  rt::Chan<Frame> Frames{0};

  log::Logger& log() const { return *log_; }

 private:
  // One connection's reading, run by its loop.
  struct Reading;
  void processData(const std::shared_ptr<void>& owner, std::uint8_t* p, std::size_t n, std::deque<Frame>& out);
  void frameComplete(Frame f, std::deque<Frame>& out);
  Error encode(ByteView data, Bytes& out);

  log::LoggerPtr log_;
  std::shared_ptr<rt::Logger> task_log_;  // task failures, into log_
  DialSettings http_;
  std::mutex lock_;
  rt::Ctx parentCtx_;
  rt::Ctx cancelCtx_;
  rt::CancelFn cancel_;
  rt::AtomicPtr<Conn> conn_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> header_pending_{true};
  mutable std::mutex cb_mu_;
  DisconnectFn onDisconnect_;

  // Reassembly state: the connection's loop only.
  std::size_t incomingLength_ = 0, receivedLength_ = 0;
  std::shared_ptr<Bytes> incoming_;
  std::uint8_t partialHeader_[2] = {};
  std::size_t partialLen_ = 0;
};

}  // namespace tobrin::socket
