/*
 * Carries frames over a frame socket once the handshake is done, with one key and one counter for
 * each direction. newNoiseSocket starts a task that takes received frames in order, opens them and
 * hands the plaintext to onFrame_, while SendFrame seals, queues and waits for the result under
 * one lock. No counter travels with a frame, so both ends must count the same frames in the same
 * order.
 */
#include "tobrin/socket/noise_socket.hpp"

#include "tobrin/socket/noise_handshake.hpp"
#include "tobrin/util/rt/errors.hpp"
#include "tobrin/util/rt/select.hpp"
#include "tobrin/util/rt/task.hpp"

namespace tobrin::socket {

const Error& ErrCounterExhausted() {
  static const Error e = Error::New("noise nonce counter exhausted, reconnect to re-key");
  return e;
}

NoiseSocket::NoiseSocket(Private, std::shared_ptr<FrameSocket> fs, std::unique_ptr<gcmutil::Cipher> w,
                         std::unique_ptr<gcmutil::Cipher> r, FrameHandler onFrame)
    : fs_(std::move(fs)), onFrame_(std::move(onFrame)), writeKey_(std::move(w)), readKey_(std::move(r)) {}

Error newNoiseSocket(std::shared_ptr<FrameSocket> fs, std::unique_ptr<gcmutil::Cipher> w,
                     std::unique_ptr<gcmutil::Cipher> r, FrameHandler onFrame, DisconnectHandler onDisconnect,
                     std::shared_ptr<NoiseSocket>& out) {
  auto ns = std::make_shared<NoiseSocket>(NoiseSocket::Private{}, fs, std::move(w), std::move(r), std::move(onFrame));
  // The socket owns fs, so a shared pointer inside the handler that fs keeps would make a cycle
  // and neither would be freed.
  std::weak_ptr<NoiseSocket> weak = ns;
  fs->SetOnDisconnect([weak, onDisconnect](const rt::Ctx& ctx, bool remote) {
    if (auto s = weak.lock())
      if (onDisconnect) onDisconnect(ctx, s, remote);
  });
  rt::Ctx ctx = fs->Context();
  // The task's own ns keeps the socket alive until consumeFrames returns.
  rt::spawn("noise", [ns, ctx] { ns->consumeFrames(ctx); }, nullptr);
  out = std::move(ns);
  return {};
}

void NoiseSocket::consumeFrames(rt::Ctx ctx) {
  if (!ctx) return;  // never connected
  for (;;) {
    std::optional<Frame> f;
    auto stop = rt::on_event(stopConsumer_);
    auto done = rt::on_done(ctx);
    auto recv = fs_->Frames.on_recv(f);
    std::size_t hit = rt::select(stop, done, recv);
    // The index follows the argument order: 0 is stop, 1 is done, 2 is a receive. A receive that
    // leaves f empty ends the loop too.
    if (hit != 2 || !f) return;
    receiveEncryptedFrame(ctx, std::move(*f));
  }
}

void NoiseSocket::receiveEncryptedFrame(const rt::Ctx& ctx, Frame f) {
  if (readCounter_ == kCounterLimit) {
    fs_->log().Warnf("Read nonce counter exhausted, closing the connection");
    fs_->Close(1000);
    return;
  }
  // The counter moves before the open, so a frame that fails still uses up its number: if frame 5
  // is dropped, the next is opened with 6.
  auto iv = generateIV(readCounter_++);
  std::size_t n = 0;
  if (auto e = readKey_->open_in_place(iv, f.data(), {}, n)) {
    fs_->log().Warnf("Failed to decrypt frame: %v", e);
    return;
  }
  onFrame_(ctx, f.data().first(n));
}

Error NoiseSocket::SendFrame(const rt::Ctx& ctx, ByteView plaintext) {
  std::lock_guard lk(writeLock_);
  // Checked before the counter moves, so a call that is already cancelled spends no nonce.
  if (ctx->done().is_set()) return rt::ctx_error(*ctx);
  if (writeCounter_ == kCounterLimit) {
    fs_->Close(1000);
    return ErrCounterExhausted();
  }
  Bytes ct;
  auto iv = generateIV(writeCounter_++);
  if (auto e = writeKey_->seal(iv, plaintext, {}, ct)) return e;
  rt::Chan<Error> res(1);
  // The frame socket's queue keeps this frame in counter order even if we
  // stop waiting for it below; its result then lands in the free slot.
  fs_->SendFrameAsync(ct, [res](Error e) mutable { res.try_send(e); });
  std::optional<Error> out;
  auto rc = res.on_recv(out);
  auto dc = rt::on_done(ctx);
  if (rt::select(rc, dc) == 1) return rt::ctx_error(*ctx);
  return out ? *out : Error();
}

void NoiseSocket::Stop(bool disconnect, bool allowOnDisconnect) {
  bool was = false;
  if (!destroyed_.compare_exchange_strong(was, true)) return;
  stopConsumer_.set();
  // Removed before Close, so that this close is not reported to the handler.
  if (!allowOnDisconnect) fs_->SetOnDisconnect(nullptr);
  if (disconnect) fs_->Close(1000);
}

void NoiseSocket::set_counters_for_test(std::uint32_t write, std::uint32_t read) {
  std::lock_guard lk(writeLock_);
  writeCounter_ = write;
  readCounter_ = read;
}

}  // namespace tobrin::socket
